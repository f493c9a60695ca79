// Starting the analyser on POSIX systems: posix_spawnp, never fork, so the
// cost does not grow with the host's heap.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <time.h>
#include <poll.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <limits.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "command_words.h"
#include "glibc_floor.h"
#include "host_watch.h"
#include "process.h"
#include "process_posix.h"

extern char** environ;

namespace {

// posix_spawn_file_actions_addclosefrom_np, where the C library has it
// (glibc 2.34 and later): looked up at run time, so that the library still
// loads where it is missing.
using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);

// A C library function that older C libraries lack, looked up once at run
// time, so that the library still loads where it is missing. Atomics rather
// than a function-local static that is initialised on first use: that would
// call libstdc++'s __cxa_guard_acquire, which the library must not need (the
// linkage test fails on it). Two threads that look it up at once both store
// the same value.
template <typename Function>
Function lookUpOnce(const char* name, std::atomic<Function>* found, std::atomic<bool>* lookedUp) {
  if (!lookedUp->load(std::memory_order_acquire)) {
    found->store(reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name)), std::memory_order_relaxed);
    lookedUp->store(true, std::memory_order_release);
  }
  return found->load(std::memory_order_relaxed);
}

#ifdef QUENDRIX_CLOSE_FALLBACK
// A build for the tests of the fallback, on a C library that has both.
AddCloseFrom findAddCloseFrom() { return nullptr; }
#else
AddCloseFrom findAddCloseFrom() {
  static std::atomic<AddCloseFrom> found{nullptr};
  static std::atomic<bool> lookedUp{false};
  return lookUpOnce("posix_spawn_file_actions_addclosefrom_np", &found, &lookedUp);
}
#endif

// Adds a close action for fd. A descriptor at or above the soft limit of
// open files cannot be named in a close action (EBADF): it is passed over
// rather than fail the start, and may reach the child unless it was opened
// close-on-exec.
int addClose(posix_spawn_file_actions_t* actions, long fd) {
  const int error = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
  return error == EBADF ? 0 : error;
}

// Close actions for the descriptors from first on that /proc/self/fd lists.
// 0, or the error of an action; *complete is false when the listing cannot
// be read to its end, so that it is not taken for whole.
int addCloseOfListedDescriptors(posix_spawn_file_actions_t* actions, int first, bool* complete) {
  *complete = false;
#ifdef QUENDRIX_PROBE_FALLBACK
  // A build for the tests of the probe, as where /proc is not mounted.
  DIR* listing = nullptr;
#else
  DIR* listing = opendir("/proc/self/fd");
#endif
  if (listing == nullptr) return 0;
  const int own = dirfd(listing);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      *complete = errno == 0;
      break;
    }
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    if ((error = addClose(actions, fd)) != 0) break;
  }
  closedir(listing);
  return error;
}

// The probe goes this far at most: a soft limit of a million descriptors
// would make every start a million system calls.
constexpr long PROBE_LIMIT = 65536;

// Without addclosefrom: a close action for every descriptor from first on
// that is open now, as /proc/self/fd lists them, or, where that listing
// cannot be had whole, as probing every number below the descriptor limit
// finds them. A descriptor that another thread opens after this look and
// before the start, without close-on-exec, can still reach the child.
int addCloseOfOpenDescriptors(posix_spawn_file_actions_t* actions, int first) {
  bool complete = false;
  int error = addCloseOfListedDescriptors(actions, first, &complete);
  if (complete || error != 0) return error;
  // Close actions already added for a part of the listing do no harm: each
  // descriptor is closed once more at most, and a close that fails in the
  // child is ignored.
  rlimit limit{};
  long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<long>(limit.rlim_cur)
                  : sysconf(_SC_OPEN_MAX);
  if (last < 0 || last > PROBE_LIMIT) last = PROBE_LIMIT;
  for (long fd = first; fd < last; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1) continue;
    if ((error = addClose(actions, fd)) != 0) return error;
  }
  return 0;
}

// posix_spawn_file_actions_addfchdir_np, where the C library has it (glibc
// 2.29 and later): the child changes to a folder before its exec. Where it
// is missing, a start in a folder goes through the shell (startInShell).
using AddFchdir = int (*)(posix_spawn_file_actions_t*, int);

#ifdef QUENDRIX_CHDIR_FALLBACK
// A build for the tests of the shell's way, on a C library that has both.
AddFchdir findAddFchdir() { return nullptr; }
#else
AddFchdir findAddFchdir() {
  static std::atomic<AddFchdir> found{nullptr};
  static std::atomic<bool> lookedUp{false};
  return lookUpOnce("posix_spawn_file_actions_addfchdir_np", &found, &lookedUp);
}
#endif

class SpawnSettings {
 public:
  SpawnSettings() {
    actionsError_ = posix_spawn_file_actions_init(&actions_);
    attributesError_ = posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    if (actionsError_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (attributesError_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The child keeps only standard input, output and error, and starts with
  // an empty signal mask and no signal ignored, in a process group of its
  // own if asked (see prepareSpawnAttributes).
  // 0, or the error that stopped the settings.
  // With addFchdir, the child first changes to the folder open at folder
  // (whose descriptor is then closed with the others). With an inherited
  // descriptor (never 3), the child gets a copy of it as its descriptor 3,
  // and keeps only 0 to 3.
  // With a standardInput, the child gets a copy of it as its descriptor 0.
  // With a console, the child's standard output and error go to its files.
  int prepare(bool ownGroup, AddFchdir addFchdir, int folder, int inherited, int standardInput = -1,
              const ProcessConsole* console = nullptr) {
    if (actionsError_ != 0) return actionsError_;
    if (attributesError_ != 0) return attributesError_;
    int error = addFchdir != nullptr ? addFchdir(&actions_, folder) : 0;
    if (error == 0 && inherited >= 0) error = posix_spawn_file_actions_adddup2(&actions_, inherited, 3);
    if (error == 0 && standardInput >= 0) error = posix_spawn_file_actions_adddup2(&actions_, standardInput, 0);
    if (error == 0 && console != nullptr && console->outputTo != nullptr) {
      error = posix_spawn_file_actions_addopen(&actions_, 1, console->outputTo, openFlags(console->outputAppends),
                                               0666);
    }
    if (error == 0 && console != nullptr && console->errorTo != nullptr) {
      error = posix_spawn_file_actions_addopen(&actions_, 2, console->errorTo, openFlags(console->errorAppends),
                                               0666);
    }
    if (error != 0) return error;
    const int firstClosed = inherited >= 0 ? 4 : 3;
    const AddCloseFrom addCloseFrom = findAddCloseFrom();
    error = addCloseFrom != nullptr ? addCloseFrom(&actions_, firstClosed)
                                    : addCloseOfOpenDescriptors(&actions_, firstClosed);
    if (error != 0) return error;
    return prepareSpawnAttributes(&attributes_, ownGroup);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  static int openFlags(bool appends) { return O_WRONLY | O_CREAT | O_NOCTTY | (appends ? O_APPEND : O_TRUNC); }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int actionsError_ = 0;
  int attributesError_ = 0;
};

// Takes a wait status apart: the exit code, or 128 + N for signal N.
void noteStatus(int status, ProcessEnd* end) {
  end->statusKnown = true;
  end->status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Waits for the child's end: 0 once it has ended, else the error. A wait
// that a signal interrupts is retried. ECHILD means that the child has ended
// and was reaped without us (a host that ignores SIGCHLD has the kernel do
// it), so it counts as ended, with no status; any other error is returned.
int waitForEnd(pid_t child, ProcessEnd* end) {
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, 0) != -1) {
      noteStatus(status, end);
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

// A descriptor that becomes readable when the child ends (Linux 5.3 and
// later), called through syscall so that no newer C library is needed; -1
// where there is none.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif
int openPidDescriptor(pid_t child) {
#if defined(__linux__) && !defined(QUENDRIX_PIDFD_FALLBACK)
  return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
  (void)child;
  return -1;
#endif
}

// Kills the child's process group, which it leads, or the child alone when
// the group is not there yet (a C library that forks sets it up in the
// child, after the start has returned).
void killFamily(pid_t child) {
  if (kill(-child, SIGKILL) == -1 && errno == ESRCH) kill(child, SIGKILL);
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

// Whether the child has ended (or was reaped unseen), without reaping it:
// 0 with *ended, or the error of a wait that failed.
int checkEnded(pid_t child, bool* ended) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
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

// awaitEnd with a stop check: the wait goes in slices of at most
// STOP_CHECK_MILLISECONDS, on the pid descriptor where there is one, and the
// check is asked after each.
int awaitEndChecking(pid_t child, long long deadline, bool* ended, const StopCheck& stopCheck, bool* interrupted) {
  const int pidDescriptor = openPidDescriptor(child);
  int error = 0;
  for (;;) {
    long long slice = nowInMilliseconds() + STOP_CHECK_MILLISECONDS;
    if (deadline >= 0 && deadline < slice) slice = deadline;
    if (pidDescriptor >= 0) {
      error = pollForEnd(pidDescriptor, slice, ended);
      if (error == 0 && *ended) break;
    }
    if (pidDescriptor < 0 || error != 0) {
      // No pid descriptor: short pauses, as awaitEnd takes them.
      while ((error = checkEnded(child, ended)) == 0 && !*ended && pauseBefore(slice)) {
      }
      if (error != 0 || *ended) break;
    }
    if (deadline >= 0 && millisecondsUntil(deadline) == 0) break;
    if (stopCheck.wanted(stopCheck.context)) {
      *interrupted = true;
      break;
    }
  }
  if (pidDescriptor >= 0) close(pidDescriptor);
  return error;
}

// Waits until the child has ended, without reaping it, so that its process
// group stays its own meanwhile: *ended tells whether it has (or was reaped
// unseen) before the deadline (-1: none). 0, or the error of a wait that
// failed.
int awaitEnd(pid_t child, long long deadline, bool* ended, const StopCheck& stopCheck, bool* interrupted) {
  siginfo_t info{};
  *ended = false;
  *interrupted = false;
  if (stopCheck.wanted != nullptr) return awaitEndChecking(child, deadline, ended, stopCheck, interrupted);
  if (deadline < 0) {
    for (;;) {
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0 || errno == ECHILD) {
        *ended = true;
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  const int pidDescriptor = openPidDescriptor(child);
  if (pidDescriptor >= 0) {
    const int failed = pollForEnd(pidDescriptor, deadline, ended);
    close(pidDescriptor);
    if (failed == 0) return 0;
  }
  for (;;) {
    const int error = checkEnded(child, ended);
    if (error != 0 || *ended || !pauseBefore(deadline)) return error;
  }
}

// Reaps the child, which has ended or has been killed, once the host's
// watcher has forgotten it: a number that the reap frees may be given to
// another process at once.
int reap(pid_t child, ProcessEnd* end) {
  noteChildEnding(child);
  return waitForEnd(child, end);
}

// At the limit: kills the child and its process group, and reaps it.
int stopAtLimit(pid_t child, ProcessEnd* end) {
  killFamily(child);
  const int error = reap(child, end);
  end->stopped = true;
  end->statusKnown = false;
  return error;
}

// The wait of a start that nobody else stops: until the child's end, or
// for at most timeLimit milliseconds (0: no limit), after which it is
// stopped. 0, or the error of a wait that failed, which leaves the child as
// it is.
int waitUnwatched(pid_t child, int timeLimit, ProcessEnd* end) {
  bool ended = false;
  bool interrupted = false;
  const int error = awaitEnd(child, timeLimit > 0 ? nowInMilliseconds() + timeLimit : -1, &ended, StopCheck{},
                             &interrupted);
  if (error != 0) return error;
  return ended ? reap(child, end) : stopAtLimit(child, end);
}

// The wait of a start that another thread may stop (stopProcess): the
// child is reaped only once the watch has let it go, so that a stop never
// signals a process group whose number was given to another.
int waitWatched(pid_t child, int timeLimit, ProcessWatch* watch, const StopCheck& stopCheck, ProcessEnd* end) {
  bool ended = false;
  bool interrupted = false;
  const int error = awaitEnd(child, timeLimit > 0 ? nowInMilliseconds() + timeLimit : -1, &ended, stopCheck,
                             &interrupted);
  pthread_mutex_lock(&watch->lock);
  watch->running = 0;
  const bool cancelled = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  if (!ended) killFamily(child);
  const int reaped = reap(child, end);
  if (cancelled) {
    end->cancelled = true;
  } else if (interrupted) {
    end->interrupted = true;
  } else if (!ended && error == 0) {
    end->stopped = true;
  }
  if (end->stopped || end->cancelled || end->interrupted) end->statusKnown = false;
  return error != 0 ? error : reaped;
}

// Whether candidate in folder is what an exec there would run: a regular
// file that may be run, and, with its format checked, where it can be read,
// a script (#!) or an ELF program, since the shell would run any other file
// itself where exec refuses it (ENOEXEC); formats that the kernel learnt
// (binfmt_misc) are not known here. 0, or the error that the exec would
// give.
int checkRunnable(int folder, const char* candidate, bool checkFormat) {
  if (faccessat(folder, candidate, X_OK, 0) != 0) return errno;
  struct stat named;
  if (statInFolder(folder, candidate, &named) != 0) return errno;
  if (!S_ISREG(named.st_mode)) return EACCES;
  if (!checkFormat) return 0;
  const int descriptor = openat(folder, candidate, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return 0;  // a program that may be run but not read
  unsigned char start[4] = {};
  ssize_t got;
  do {
    got = read(descriptor, start, sizeof start);
  } while (got == -1 && errno == EINTR);
  close(descriptor);
  const bool script = got >= 2 && start[0] == '#' && start[1] == '!';
  const bool elf = got == 4 && start[0] == 0x7f && start[1] == 'E' && start[2] == 'L' && start[3] == 'F';
  return script || elf ? 0 : ENOEXEC;
}

// Whether the program that a start in a folder would run is there and may
// be run: a name with a slash is taken in the folder, any other one is
// looked for along PATH as posix_spawnp does (relative entries in the
// folder), each candidate as checkRunnable checks it. 0, or the error that
// the start would have given.
int findProgram(int folder, const char* program, bool checkFormat) {
  if (std::strchr(program, '/') != nullptr) return checkRunnable(folder, program, checkFormat);
  const char* path = getenv("PATH");
  if (path == nullptr) path = "/bin:/usr/bin";
  const std::size_t programLength = std::strlen(program);
  int error = ENOENT;
  char candidate[PATH_MAX];
  for (const char* entry = path;; ++entry) {
    const char* entryEnd = std::strchr(entry, ':');
    const std::size_t entryLength = entryEnd != nullptr ? static_cast<std::size_t>(entryEnd - entry)
                                                        : std::strlen(entry);
    if (entryLength + programLength + 2 <= sizeof candidate) {
      std::size_t at = 0;
      if (entryLength > 0) {
        std::memcpy(candidate, entry, entryLength);
        candidate[entryLength] = '/';
        at = entryLength + 1;
      }
      std::memcpy(candidate + at, program, programLength + 1);
      const int found = checkRunnable(folder, candidate, checkFormat);
      // As in the search of posix_spawnp: a file that may not be run is
      // passed over, one that cannot be run ends the search.
      if (found == 0 || found == ENOEXEC) return found;
      if (found == EACCES) error = EACCES;
    }
    if (entryEnd == nullptr) return error;
    entry = entryEnd;
  }
}

// The words of a start in a folder where the C library cannot change the
// child's folder: /bin/sh changes to it and execs the program, which keeps
// the child's process number, so the wait and the stop go on as for any
// start. The folder and every word are arguments of their own, never part
// of the script, so nothing in them is taken as the shell's syntax.
class ShellWords {
 public:
  ShellWords() = default;
  ~ShellWords() { std::free(words_); }
  ShellWords(const ShellWords&) = delete;
  ShellWords& operator=(const ShellWords&) = delete;
  // The shell's words before the program's (a null after the last): false
  // when there is no memory for them.
  bool make(const char* folder, char* const* program) {
    static char shellPath[] = "/bin/sh";
    static char scriptOption[] = "-c";
    static char script[] = "cd -- \"$0\" && exec \"$@\"";
    std::size_t count = 0;
    while (program[count] != nullptr) ++count;
    words_ = static_cast<char**>(std::malloc((count + 5) * sizeof(char*)));
    if (words_ == nullptr) return false;
    words_[0] = shellPath;
    words_[1] = scriptOption;
    words_[2] = script;
    words_[3] = const_cast<char*>(folder);
    for (std::size_t i = 0; i <= count; ++i) words_[4 + i] = program[i];
    return true;
  }
  char* const* words() const { return words_; }

 private:
  char** words_ = nullptr;
};

bool watchStopped(ProcessWatch* watch) {
  pthread_mutex_lock(&watch->lock);
  const bool stopped = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  return stopped;
}

// Makes child, as run number run, the program that a stop ends; false when
// a stop came first.
bool publishRunning(ProcessWatch* watch, pid_t child, std::uint64_t run) {
  pthread_mutex_lock(&watch->lock);
  watch->running = child;
  watch->run = run;
  watch->expired = watch->interrupted = false;
  const bool stopped = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  return !stopped;
}

}  // namespace

int initProcessWatch(ProcessWatch* watch) {
  watch->running = 0;
  watch->stopped = false;
  watch->run = 0;
  watch->expired = watch->interrupted = false;
  return pthread_mutex_init(&watch->lock, nullptr);
}

void destroyProcessWatch(ProcessWatch* watch) { pthread_mutex_destroy(&watch->lock); }

void stopProcess(ProcessWatch* watch) {
  pthread_mutex_lock(&watch->lock);
  watch->stopped = true;
  if (watch->running != 0) killFamily(watch->running);
  pthread_mutex_unlock(&watch->lock);
}

namespace {

// Adds to set every signal whose disposition a start can reset: all but
// SIGKILL, SIGSTOP and the signals that the C library reserves for itself.
void addResettableSignals(sigset_t* set) {
  // Between the last classic signal and SIGRTMIN lie those that the C
  // library keeps for its threads.
  const int firstReal = SIGRTMIN;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (signal > 31 && signal < firstReal) continue;
    sigaddset(set, signal);
  }
}

}  // namespace

int prepareSpawnAttributes(posix_spawnattr_t* attributes, bool ownGroup) {
  // A Java thread blocks some signals, and a mask is inherited. A signal
  // that the host ignores would stay ignored across exec (exec resets only
  // the caught ones), so the child resets every signal that can be reset
  // (glibc before 2.24 ends the child with 127 at the first one of the set
  // that it cannot reset, such as SIGKILL). That is no more work than just
  // the ignored ones: glibc from 2.24 on visits every signal in the child
  // anyway, while finding out which ones the host ignores would take a
  // sigaction call per signal in the host for every start.
  sigset_t none;
  sigset_t reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  addResettableSignals(&reset);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_USEVFORK
  // Older C libraries fork unless told otherwise; later ones ignore it.
  flags |= POSIX_SPAWN_USEVFORK;
#endif
  // Under a time limit the child leads a process group of its own, so that
  // all it starts can be stopped with it.
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  int error = posix_spawnattr_setsigmask(attributes, &none);
  if (error == 0 && ownGroup) error = posix_spawnattr_setpgroup(attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &reset);
  if (error == 0) error = posix_spawnattr_setflags(attributes, flags);
  return error;
}

namespace {

// Starts the program; with a watch, publishes it there (as run number run).
// 0 with *child (0 when a stop came first and nothing started), or the cause.
int spawnUnderWatch(char* commandLine, const ProcessOptions& options, std::uint64_t run, pid_t* child,
                    ProcessEnd* end) {
  *end = ProcessEnd{};
  *child = 0;
  CommandWords split;
  char* const* program = options.words;
  if (program == nullptr) {
    if (!splitCommandWords(commandLine, &split)) return E2BIG;
    program = split.words;
  }
  if (program[0] == nullptr) return PROCESS_NO_PROGRAM;
  const int folder = options.folder.descriptor;
  const AddFchdir addFchdir = folder >= 0 ? findAddFchdir() : nullptr;
  const bool throughShell = folder >= 0 && addFchdir == nullptr;
  const bool leadsGroup = options.ownGroup || options.timeLimit > 0;
  SpawnSettings settings;
  int error = settings.prepare(leadsGroup, addFchdir, folder, options.inherited, -1, options.console);
  if (error != 0) return error;
  char* const* environment = options.console != nullptr && options.console->environment != nullptr
                                 ? options.console->environment
                                 : environ;
  ShellWords shell;
  char* const* words = program;
  if (throughShell) {
    if (options.folder.path == nullptr) return EINVAL;
    if ((error = findProgram(folder, program[0], true)) != 0) return error;
    if (!shell.make(options.folder.path, program)) return ENOMEM;
    words = shell.words();
  }
  ProcessWatch* watch = options.watch;
  if (watch != nullptr && watchStopped(watch)) {
    end->cancelled = true;
    return 0;
  }
  startHostWatch();
  // No lock is held across the start: where the start is a fork (qemu-user
  // makes one of every vfork), the child must find nothing half taken.
  const int spawned = throughShell
      ? posix_spawn(child, words[0], settings.actions(), settings.attributes(), words, environment)
      : posix_spawnp(child, words[0], settings.actions(), settings.attributes(), words, environment);
  if (spawned != 0) {
    *child = 0;
    return spawned;
  }
  noteChildStarted(*child, leadsGroup);
  // A stop that came during the start found nothing to stop: it is done here.
  if (watch != nullptr && !publishRunning(watch, *child, run)) killFamily(*child);
  return 0;
}

}  // namespace

int runProcess(char* commandLine, const ProcessOptions& options, ProcessEnd* end) {
  pid_t child = 0;
  const int error = spawnUnderWatch(commandLine, options, 0, &child, end);
  if (error != 0 || child == 0) return error;
  ProcessWatch* watch = options.watch;
  if (watch != nullptr) return waitWatched(child, options.timeLimit, watch, options.stopCheck, end);
  return waitUnwatched(child, options.timeLimit, end);
}

int startProcess(char* commandLine, const ProcessOptions& options, std::uint64_t run, StartedProcess* started,
                 ProcessEnd* end) {
  started->child = 0;
  started->descriptor = -1;
  if (options.watch == nullptr) return EINVAL;
  ProcessOptions unlimited = options;
  // The caller keeps the time: the group of its own is what a limit needs.
  unlimited.ownGroup = options.ownGroup || options.timeLimit > 0;
  unlimited.timeLimit = 0;
  const int error = spawnUnderWatch(commandLine, unlimited, run, &started->child, end);
  if (error == 0 && started->child != 0) started->descriptor = openPidDescriptor(started->child);
  return error;
}

int finishProcess(StartedProcess* started, ProcessWatch* watch, ProcessEnd* end) {
  *end = ProcessEnd{};
  pthread_mutex_lock(&watch->lock);
  watch->running = 0;
  const bool cancelled = watch->stopped;
  const bool expired = watch->expired;
  const bool interrupted = watch->interrupted;
  watch->expired = watch->interrupted = false;
  pthread_mutex_unlock(&watch->lock);
  if (started->descriptor >= 0) close(started->descriptor);
  started->descriptor = -1;
  const int reaped = started->child != 0 ? reap(started->child, end) : 0;
  started->child = 0;
  if (cancelled) {
    end->cancelled = true;
  } else if (interrupted) {
    end->interrupted = true;
  } else if (expired) {
    end->stopped = true;
  }
  if (end->stopped || end->cancelled || end->interrupted) end->statusKnown = false;
  return reaped;
}

bool startedProcessEnded(const StartedProcess& started) {
  if (started.child == 0) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(started.child), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

void endStartedProcess(ProcessWatch* watch, std::uint64_t run, bool interrupted) {
  pthread_mutex_lock(&watch->lock);
  if (watch->running != 0 && watch->run == run) {
    if (interrupted) {
      watch->interrupted = true;
    } else {
      watch->expired = true;
    }
    killFamily(watch->running);
  }
  pthread_mutex_unlock(&watch->lock);
}

#ifdef __linux__
struct ProcessWaiter {
  int epoll;
};

ProcessWaiter* openProcessWaiter() {
  const int probe = openPidDescriptor(getpid());
  if (probe < 0) return nullptr;
  close(probe);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  auto* waiter = static_cast<ProcessWaiter*>(std::malloc(sizeof(ProcessWaiter)));
  if (waiter == nullptr) {
    close(epoll);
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
    const int count = epoll_wait(waiter->epoll, ended, capacity, -1);
    if (count >= 0) {
      for (int i = 0; i < count; ++i) tokens[i] = ended[i].data.u64;
      return count;
    }
    if (errno != EINTR) return -1;
  }
}
#else
struct ProcessWaiter {};
ProcessWaiter* openProcessWaiter() { return nullptr; }
int watchProcessEnd(ProcessWaiter*, const StartedProcess&, std::uint64_t) { return ENOSYS; }
int awaitProcessEnds(ProcessWaiter*, std::uint64_t*, int) { return -1; }
#endif

int findProgramNamed(const char* program, const ProcessFolder& folder) {
  if (program == nullptr || program[0] == '\0') return PROCESS_NO_PROGRAM;
  return findProgram(folder.descriptor >= 0 ? folder.descriptor : AT_FDCWD, program, false);
}

int findProgramOf(const char* commandLine, const ProcessFolder& folder) {
  CommandWords split;
  if (!splitCommandWords(commandLine, &split)) return E2BIG;
  if (split.count == 0) return PROCESS_NO_PROGRAM;
  return findProgram(folder.descriptor >= 0 ? folder.descriptor : AT_FDCWD, split.words[0], false);
}

int spawnDetached(char* const words[], int standardInput, pid_t* child) {
  SpawnSettings settings;
  const int error = settings.prepare(true, nullptr, -1, -1, standardInput);
  if (error != 0) return error;
  return posix_spawn(child, words[0], settings.actions(), settings.attributes(), words, environ);
}
