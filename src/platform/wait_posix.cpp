// Waiting for a started program on POSIX systems: one wait for every start
// (a child, a deadline, a watch and a stop check), which never reaps the
// child before the watch has let it go, so that a stop never signals a
// process group whose number was given to another; and the one waiter that
// tells of many ends at once (the keeper's channels, or pid descriptors,
// under epoll). A program that the keeper started is its child, not the
// host's: its end is its channel's word, and the keeper alone signals it.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif

#include <cstdlib>

#include "keeper.h"
#include "process.h"
#include "process_posix.h"
#include "system_functions.h"

namespace {

// Takes the status of a wait apart: the exit code, or 128 + N for signal N,
// and the signal's number on its own (0 for an exit).
void noteInfo(const siginfo_t& info, ProcessEnd* end) {
  end->statusKnown = true;
  end->status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  end->signal = info.si_code == CLD_EXITED ? 0 : info.si_status;
}

// The kind and id of a wait for the started child: its pid descriptor where
// its start took one, else its number.
idtype_t waitKind(const StartedProcess& started) {
  return started.known ? static_cast<idtype_t>(P_PIDFD_TYPE) : P_PID;
}
id_t waitId(const StartedProcess& started) {
  return started.known ? static_cast<id_t>(started.descriptor) : static_cast<id_t>(started.child);
}

// Waits for the child's end and reaps it: 0 once it has ended, else the
// error. A wait that a signal interrupts is retried. ECHILD means that the
// child has ended and was reaped without us (a host that ignores SIGCHLD has
// the kernel do it), so it counts as ended, with no status; any other error
// is returned.
int waitForEnd(const StartedProcess& started, ProcessEnd* end) {
  for (;;) {
    siginfo_t info{};
    if (waitid(waitKind(started), waitId(started), &info, WEXITED) == 0) {
      if (info.si_pid != 0) noteInfo(info, end);
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == ECHILD ? 0 : errno;
  }
}

long long nowInMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds until deadline, at least 0 and at most an int's worth.
int millisecondsUntil(long long deadline) {
  const long long left = deadline - nowInMilliseconds();
  return left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

// Waits without polling until the child ends or the deadline passes:
// *ended tells whether it has (it is not reaped yet). 0, or the error of a
// poll that failed.
int pollForEnd(int pidDescriptor, long long deadline, bool* ended) {
  *ended = false;
  for (;;) {
    const int left = millisecondsUntil(deadline);
    if (left == 0) return 0;
    pollfd readable{pidDescriptor, POLLIN, 0};
    const int ready = poll(&readable, 1, left);
    if (ready > 0) {
      *ended = true;
      return 0;
    }
    if (ready == -1 && errno != EINTR) return errno;
  }
}

// Pauses for up to 2 ms, and not past deadline: false when it has passed.
bool pauseBefore(long long deadline) {
  const int left = millisecondsUntil(deadline);
  if (left == 0) return false;
  timespec pause{0, (left < 2 ? left : 2) * 1000000L};
  nanosleep(&pause, nullptr);
  return true;
}

// Whether the host's own child has ended (or was reaped unseen), without
// reaping it: 0 with *ended, or the error of a wait that failed.
int checkEnded(const StartedProcess& started, bool* ended) {
  for (;;) {
    siginfo_t info{};
    if (waitid(waitKind(started), waitId(started), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      *ended = info.si_pid != 0;
      return 0;
    }
    if (errno == ECHILD) {
      *ended = true;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Waits until the child ends or until passes, on its pid descriptor where
// it has one, else in short pauses: *ended tells whether it has (it is not
// reaped yet). 0, or the error of a wait that failed.
int waitUntil(const StartedProcess& started, long long until, bool* ended) {
  if (started.descriptor >= 0) {
    const int error = pollForEnd(started.descriptor, until, ended);
    if (error == 0 || started.kept) return error;
  }
  for (;;) {
    const int error = checkEnded(started, ended);
    if (error != 0 || *ended || !pauseBefore(until)) return error;
  }
}

// How long a wait on a kept run's channel goes without a look at whether
// its end was asked for and is due to be given up.
constexpr int KEPT_SLICE_MILLISECONDS = 250;

// Whether the end asked for of a kept run is given up (the keeper did not
// answer in time): the run is then over for the host.
bool keptGivenUp(const StartedProcess& started) {
  if (!started.kept) return false;
  const long long giveUp = keptGiveUpTime(started.descriptor);
  return giveUp >= 0 && nowInMilliseconds() >= giveUp;
}

// The one wait: until the started child has ended, without reaping it, so
// that its process group stays its own meanwhile. *ended tells whether it
// has (or was reaped unseen) before the deadline (-1: none); with a stop
// check, which is asked every STOP_CHECK_MILLISECONDS, *interrupted whether
// the check asked for the end first. 0, or the error of a wait that failed.
int awaitEnd(const StartedProcess& started, long long deadline, const StopCheck& stopCheck, bool* ended,
             bool* interrupted) {
  *ended = false;
  *interrupted = false;
  if (deadline < 0 && stopCheck.wanted == nullptr && started.kept) {
    for (;;) {
      // An end that another thread asks for meanwhile is seen within a slice.
      const long long giveUp = keptGiveUpTime(started.descriptor);
      long long until = nowInMilliseconds() + KEPT_SLICE_MILLISECONDS;
      if (giveUp >= 0 && giveUp < until) until = giveUp;
      const int error = pollForEnd(started.descriptor, until, ended);
      if (error != 0 || *ended) return error;
      if (keptGivenUp(started)) return *ended = true, 0;
    }
  }
  if (deadline < 0 && stopCheck.wanted == nullptr) {
    for (;;) {
      siginfo_t info{};
      if (waitid(waitKind(started), waitId(started), &info, WEXITED | WNOWAIT) == 0 || errno == ECHILD) {
        *ended = true;
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  for (;;) {
    long long until = deadline;
    if (stopCheck.wanted != nullptr) {
      until = nowInMilliseconds() + STOP_CHECK_MILLISECONDS;
      if (deadline >= 0 && deadline < until) until = deadline;
    }
    const int error = waitUntil(started, until, ended);
    if (error != 0 || *ended) return error;
    if (keptGivenUp(started)) return *ended = true, 0;
    if (deadline >= 0 && millisecondsUntil(deadline) == 0) return 0;
    if (stopCheck.wanted(stopCheck.context)) {
      *interrupted = true;
      return 0;
    }
  }
}


// Starts the program as runProcess does, under watch as run number run,
// with a pid descriptor if descriptor: 0 with started filled, or the cause.
int startUnder(char* commandLine, const ProcessOptions& options, ProcessWatch* watch, std::uint64_t run,
               bool descriptor, StartedProcess* started, ProcessEnd* end) {
  started->child = 0;
  started->descriptor = -1;
  started->kept = false;
  started->known = false;
  ProcessOptions watched = options;
  watched.watch = watch;
  // The wait keeps the time once it has started (a start through the keeper
  // ends at the limit too); the group of its own is what a limit needs.
  watched.ownGroup = options.ownGroup || options.timeLimit > 0;
  int channel = -1;
  int own = -1;
  const int error = spawnUnderWatch(commandLine, watched, run, &started->child, &channel, &own, end);
  if (error != 0 || started->child == 0) return error;
  if (channel >= 0) {
    started->descriptor = channel;
    started->kept = true;
  } else if (own >= 0) {
    started->descriptor = own;
    started->known = true;
  } else if (descriptor) {
    // Opened after the start: still the child's, as nothing but this host
    // reaps it (a start refuses where the kernel would).
    started->descriptor = systemFunctions().openPidDescriptor(started->child);
  }
  return 0;
}

// The watch of a start: the caller's, or, for a start that nobody else may
// stop, one of its own for as long as it lives.
class StartWatch {
 public:
  explicit StartWatch(ProcessWatch* given) : watch_(given) {
    if (watch_ != nullptr) return;
    error_ = initProcessWatch(&own_);
    if (error_ == 0) watch_ = &own_;
  }
  ~StartWatch() {
    if (watch_ == &own_) destroyProcessWatch(&own_);
  }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;
  int error() const { return error_; }
  ProcessWatch* get() const { return watch_; }

 private:
  ProcessWatch own_;
  ProcessWatch* watch_;
  int error_ = 0;
};

}  // namespace

int runProcess(char* commandLine, const ProcessOptions& options, ProcessEnd* end) {
  const StartWatch chosen(options.watch);
  if (chosen.error() != 0) return chosen.error();
  ProcessWatch* watch = chosen.get();
  const long long deadline = options.timeLimit > 0 ? nowInMilliseconds() + options.timeLimit : -1;
  const bool timed = deadline >= 0 || options.stopCheck.wanted != nullptr;
  StartedProcess started{};
  const int error = startUnder(commandLine, options, watch, 0, timed, &started, end);
  if (error != 0 || started.child == 0) return error;
  bool ended = false;
  bool interrupted = false;
  const int waited = awaitEnd(started, deadline, options.stopCheck, &ended, &interrupted);
  // At the limit, at the check's asking, or after a wait that failed, the
  // program is ended with all it started.
  if (!ended) endStartedProcess(watch, 0, interrupted);
  const int finished = finishProcess(&started, watch, end);
  if (waited != 0) end->waitFailed = true;
  return waited != 0 ? waited : finished;
}

int startProcess(char* commandLine, const ProcessOptions& options, std::uint64_t run, StartedProcess* started,
                 ProcessEnd* end) {
  started->child = 0;
  started->descriptor = -1;
  started->kept = false;
  started->known = false;
  if (options.watch == nullptr) return EINVAL;
  return startUnder(commandLine, options, options.watch, run, true, started, end);
}

int finishProcess(StartedProcess* started, ProcessWatch* watch, ProcessEnd* end) {
  *end = ProcessEnd{};
  pthread_mutex_lock(&watch->lock);
  watch->running = 0;
  watch->descriptor = -1;
  watch->channel = -1;
  const bool cancelled = watch->stopped;
  const bool expired = watch->expired;
  const bool interrupted = watch->interrupted;
  watch->expired = watch->interrupted = false;
  pthread_mutex_unlock(&watch->lock);
  int reaped = 0;
  if (started->kept) {
    reaped = finishKept(started->descriptor, end);
  } else {
    if (started->child != 0) reaped = waitForEnd(*started, end);
    if (started->descriptor >= 0) close(started->descriptor);
  }
  started->descriptor = -1;
  started->kept = false;
  started->known = false;
  started->child = 0;
  if (cancelled) {
    end->cancelled = true;
  } else if (interrupted) {
    end->interrupted = true;
  } else if (expired) {
    end->timedOut = true;
  }
  if (end->timedOut || end->cancelled || end->interrupted) {
    end->statusKnown = false;
    end->signal = 0;
  }
  if (reaped != 0) end->waitFailed = true;
  return reaped;
}

int awaitStartedProcess(const StartedProcess& started, ProcessWatch* watch, std::uint64_t run,
                        const StopCheck& stopCheck) {
  if (started.child == 0) return 0;
  StopCheck asking = stopCheck;
  for (;;) {
    bool ended = false;
    bool interrupted = false;
    const int error = awaitEnd(started, -1, asking, &ended, &interrupted);
    if (error != 0) {
      endStartedProcess(watch, run, true);
      return error;
    }
    if (ended) return 0;
    // Asked for its end: ended, and then waited for without asking again.
    endStartedProcess(watch, run, true);
    asking = StopCheck{};
  }
}

bool startedProcessEnded(const StartedProcess& started) {
  if (started.child == 0) return true;
  if (started.kept) return keptEnded(started.descriptor);
  bool ended = false;
  return checkEnded(started, &ended) == 0 && ended;
}

void endStartedProcess(ProcessWatch* watch, std::uint64_t run, bool interrupted) {
  pthread_mutex_lock(&watch->lock);
  if (watch->running != 0 && watch->run == run) {
    if (interrupted) {
      watch->interrupted = true;
    } else {
      watch->expired = true;
    }
    endFamily(watch->running, watch->descriptor, watch->channel);
  }
  pthread_mutex_unlock(&watch->lock);
}

int initProcessWatch(ProcessWatch* watch) {
  watch->running = 0;
  watch->descriptor = -1;
  watch->channel = -1;
  watch->stopped = false;
  watch->run = 0;
  watch->expired = watch->interrupted = false;
  return pthread_mutex_init(&watch->lock, nullptr);
}

void destroyProcessWatch(ProcessWatch* watch) { pthread_mutex_destroy(&watch->lock); }

void stopProcess(ProcessWatch* watch) {
  pthread_mutex_lock(&watch->lock);
  watch->stopped = true;
  if (watch->running != 0) endFamily(watch->running, watch->descriptor, watch->channel);
  pthread_mutex_unlock(&watch->lock);
}

bool processWatchStopped(ProcessWatch* watch) {
  pthread_mutex_lock(&watch->lock);
  const bool stopped = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  return stopped;
}

#ifdef __linux__
struct ProcessWaiter {
  int epoll;
};

// The waiter's own token, which no run's is.
constexpr std::uint64_t ENDS_ASKED_TOKEN = ~static_cast<std::uint64_t>(0);

ProcessWaiter* openProcessWaiter() {
  // No keeper and no pid descriptors, no waiter: each run then waits on a
  // thread of its own.
  if (!keeperInUse()) {
    const int probe = systemFunctions().openPidDescriptor(getpid());
    if (probe < 0) return nullptr;
    close(probe);
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  auto* waiter = static_cast<ProcessWaiter*>(std::malloc(sizeof(ProcessWaiter)));
  // The word that an end was asked for, so that one the keeper does not
  // answer in time is given up.
  const int asked = keptEndsAsked();
  epoll_event wanted{};
  wanted.events = EPOLLIN;
  wanted.data.u64 = ENDS_ASKED_TOKEN;
  if (waiter == nullptr || asked < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, asked, &wanted) != 0) {
    close(epoll);
    std::free(waiter);
    return nullptr;
  }
  waiter->epoll = epoll;
  return waiter;
}

int watchProcessEnd(ProcessWaiter* waiter, const StartedProcess& started, std::uint64_t token) {
  if (started.descriptor < 0) return EBADF;
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLONESHOT;
  wanted.data.u64 = token;
  return epoll_ctl(waiter->epoll, EPOLL_CTL_ADD, started.descriptor, &wanted) == 0 ? 0 : errno;
}

int awaitProcessEnds(ProcessWaiter* waiter, std::uint64_t* tokens, int capacity) {
  epoll_event ended[64];
  if (capacity > 64) capacity = 64;
  for (;;) {
    // Ends asked for and due are given up first; the wait lasts until the next is due.
    const long long next = giveUpDueEnds();
    const int timeout = next < 0 ? -1 : millisecondsUntil(next) + 1;
    const int count = epoll_wait(waiter->epoll, ended, capacity, timeout);
    if (count < 0 && errno != EINTR) return -1;
    int found = 0;
    for (int i = 0; i < count; ++i) {
      if (ended[i].data.u64 == ENDS_ASKED_TOKEN) {
        std::uint64_t asked = 0;
        while (read(keptEndsAsked(), &asked, sizeof asked) < 0 && errno == EINTR) {
        }
        continue;
      }
      tokens[found++] = ended[i].data.u64;
    }
    if (found > 0) return found;
  }
}
#else
struct ProcessWaiter {};
ProcessWaiter* openProcessWaiter() { return nullptr; }
int watchProcessEnd(ProcessWaiter*, const StartedProcess&, std::uint64_t) { return ENOSYS; }
int awaitProcessEnds(ProcessWaiter*, std::uint64_t*, int) { return -1; }
#endif

