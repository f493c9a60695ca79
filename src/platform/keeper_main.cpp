// The keeper (see keeper_protocol.h): one process, the parent of every
// analyser of one host, and a child subreaper, so that every process its
// analysers start stays below it whatever group or session it moves to. Its
// one thread does everything in one loop: it takes each run from the
// control socket and starts its analyser, watches each run's channel and
// its children's ends (signalfd), ends trees, and at the host's end ends
// everything and removes what the host named. It reads nothing of its
// environment (it is started with none, or under qemu-user with the
// emulator's QEMU_LD_PREFIX alone), writes nothing but the removal of what
// the host named to it, and signals only its own children while they are
// not reaped, whose numbers nobody else can have then. Linux only; linked
// as C, with no C++ runtime.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "glibc_floor.h"
#include "keeper_parts.h"
#include "keeper_protocol.h"
#include "keeper_signals.h"
#include "socket_messages.h"

#ifdef QUENDRIX_START_MAIN_VERSION
// The C library's start of a program calls __libc_start_main by its newest
// version (2.34 on); linked with --wrap, it calls this, which calls the
// floor's version, the one every glibc since has.
extern "C" int quendrixFloorStartMain(long, long, long, long, long, long, long);
__asm__(".symver quendrixFloorStartMain,__libc_start_main@" QUENDRIX_START_MAIN_VERSION);
extern "C" int __wrap___libc_start_main(long main, long count, long words, long init, long fini, long loaderEnd,
                                        long stackEnd) {
  return quendrixFloorStartMain(main, count, words, init, fini, loaderEnd, stackEnd);
}
#endif

namespace {

constexpr int CONTROL = 3;

// How long a request's strings are waited for at most.
constexpr int REQUEST_LIMIT = 30000;

// The epoll tags: the sockets of the keeper's own, then the runs by slot.
constexpr std::uint64_t TAG_CONTROL = 0;
constexpr std::uint64_t TAG_SIGNALS = 1;
constexpr std::uint64_t TAG_FOLDERS = 2;
constexpr std::uint64_t TAG_FIRST_RUN = 3;

struct Keeper {
  pid_t self = 0;
  int events = -1;       // the epoll
  int signals = -1;      // SIGCHLD, blocked, as a descriptor
  int folderNotes = -1;  // the folder socket's keeper end
  bool hasList = false;  // the kernel lists this process's children
  Folders folders;
  // The runs by slot (null: a free one).
  Run** runs = nullptr;
  int slots = 0;
  // The children that came to it as a subreaper and are no run's to end:
  // what a static run left behind, ended at the host's end.
  pid_t* others = nullptr;
  int otherCount = 0;
  int otherCapacity = 0;
} keeper;

Run* runOf(pid_t analyser) {
  for (int i = 0; i < keeper.slots; ++i) {
    if (keeper.runs[i] != nullptr && keeper.runs[i]->analyser == analyser) return keeper.runs[i];
  }
  return nullptr;
}

bool isOther(pid_t pid) {
  for (int i = 0; i < keeper.otherCount; ++i) {
    if (keeper.others[i] == pid) return true;
  }
  return false;
}

void forgetOther(pid_t pid) {
  for (int i = 0; i < keeper.otherCount; ++i) {
    if (keeper.others[i] != pid) continue;
    keeper.others[i] = keeper.others[--keeper.otherCount];
    return;
  }
}

// A child that no ending may take: an analyser, or another run's leftover.
bool isKnown(pid_t child, void*) { return runOf(child) != nullptr || isOther(child); }

// A child that came since the last look, taken for a static run's leftover.
bool noteOther(pid_t child, void*) {
  if (isKnown(child, nullptr)) return true;
  if (keeper.otherCount == keeper.otherCapacity) {
    const int capacity = keeper.otherCapacity == 0 ? 16 : keeper.otherCapacity * 2;
    void* grown = realloc(keeper.others, static_cast<std::size_t>(capacity) * sizeof(pid_t));
    if (grown == nullptr) return true;
    keeper.others = static_cast<pid_t*>(grown);
    keeper.otherCapacity = capacity;
  }
  keeper.others[keeper.otherCount++] = child;
  return true;
}

void answer(int channel, KeeperAnswerKind kind, int error, pid_t pid, int status, bool statusKnown,
            int remaining) {
  const KeeperAnswer reply{kind, error, static_cast<std::int32_t>(pid), status, statusKnown ? 1 : 0, remaining};
  // It fits a channel that holds nothing of the keeper's yet; a host that
  // is gone takes nothing.
  ssize_t sent;
  do {
    sent = send(channel, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
}

void stopWatching(Run* run) {
  if (run->channel >= 0) epoll_ctl(keeper.events, EPOLL_CTL_DEL, run->channel, nullptr);
}

// Answers the run's end and lets it go.
void finishRun(int slot, int remaining) {
  Run* run = keeper.runs[slot];
  stopWatching(run);
  answer(run->channel, KEEPER_ENDED, 0, run->started, run->status, run->reaped && !run->endAsked, remaining);
  close(run->channel);
  // A host that is gone leaves no text behind.
  if (run->vanished) removeOwnFiles(*run, run->folder);
  if (run->folder >= 0) close(run->folder);
  freeStrings(run);
  free(run);
  keeper.runs[slot] = nullptr;
}

// Ends the run's analyser and its group, while it is unreaped: its tree's
// first wave.
void endRun(Run* run, long long now) {
  if (!run->endAsked) stopWatching(run);
  run->endAsked = true;
  if (!run->ending) {
    run->ending = true;
    run->endBy = now + KEEPER_ENDING_LIMIT;
  }
  if (run->analyser == 0) return;
  if ((run->request.flags & KEEP_OWN_GROUP) != 0) kill(-run->analyser, SIGKILL);
  kill(run->analyser, SIGKILL);
}

// The analyser has ended: what ends with it (its group, while the unreaped
// leader still holds the number, and the orphans that it left to this
// process) is ended, and it is reaped.
void analyserEnded(Run* run, long long now) {
  const bool endTree = run->endAsked || (run->request.flags & KEEP_END_LEFTOVERS) != 0;
  const pid_t analyser = run->analyser;
  if (endTree && (run->request.flags & KEEP_OWN_GROUP) != 0) kill(-analyser, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(analyser, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  run->analyser = 0;
  run->reaped = reaped == analyser;
  run->status = status;
  if (!endTree) {
    // A static run's leftovers, come to this process now, live on until
    // the host's end.
    killListedChildren(noteOther, nullptr);
    return;  // answered at once
  }
  if (!run->ending) {
    run->ending = true;
    run->endBy = now + KEEPER_ENDING_LIMIT;
  }
}

// Reaps every child that has ended: the analysers' ends are their runs'.
void reapEnded(long long now) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0) return;
    Run* run = runOf(info.si_pid);
    if (run != nullptr) {
      analyserEnded(run, now);
      continue;
    }
    while (waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    forgetDoomed(info.si_pid);
    forgetOther(info.si_pid);
  }
}

// Answers each run whose analyser has ended with nothing to end after it,
// and makes the next wave of every tree that is ending: the orphans that
// came since are ended; a run whose tree has ended, or whose time is up, is
// answered. Whether some are ending still.
bool settleRuns(long long now) {
  bool ending = false;
  for (int i = 0; i < keeper.slots; ++i) {
    Run* run = keeper.runs[i];
    if (run == nullptr) continue;
    if (run->analyser == 0 && !run->ending) {
      finishRun(i, 0);
    } else {
      ending = ending || run->ending;
    }
  }
  if (!ending) return false;
  const int killed = killListedChildren(isKnown, nullptr);
  ending = false;
  for (int i = 0; i < keeper.slots; ++i) {
    Run* run = keeper.runs[i];
    if (run == nullptr || !run->ending) continue;
    const int dying = doomedCount(now - KEEPER_ENDING_LIMIT);
    const bool done = run->analyser == 0 && killed <= 0 && dying == 0;
    if (done || now >= run->endBy) {
      finishRun(i, done ? 0 : dying + (run->analyser != 0 ? 1 : 0));
    } else {
      ending = true;
    }
  }
  return ending;
}

bool watch(int descriptor, std::uint64_t tag) {
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLRDHUP;
  wanted.data.u64 = tag;
  return epoll_ctl(keeper.events, EPOLL_CTL_ADD, descriptor, &wanted) == 0;
}

int freeSlot() {
  for (int i = 0; i < keeper.slots; ++i) {
    if (keeper.runs[i] == nullptr) return i;
  }
  const int slots = keeper.slots == 0 ? 64 : keeper.slots * 2;
  void* grown = realloc(keeper.runs, static_cast<std::size_t>(slots) * sizeof(Run*));
  if (grown == nullptr) return -1;
  keeper.runs = static_cast<Run**>(grown);
  for (int i = keeper.slots; i < slots; ++i) keeper.runs[i] = nullptr;
  const int first = keeper.slots;
  keeper.slots = slots;
  return first;
}

// Takes a run from its channel: starts its analyser and answers.
void takeRun(int channel) {
  Run* run = static_cast<Run*>(calloc(1, sizeof(Run)));
  const int slot = run != nullptr ? freeSlot() : -1;
  if (run == nullptr || slot < 0) {
    answer(channel, KEEPER_STARTED, ENOMEM, 0, 0, false, 0);
    close(channel);
    free(run);
    return;
  }
  run->channel = -1;
  run->folder = -1;
  const bool read = readRequest(channel, run, monotonicMilliseconds() + REQUEST_LIMIT);
  pid_t analyser = 0;
  int error = read ? startAnalyser(*run, keeper.self, &analyser) : EPROTO;
  const std::uint32_t flags = run->request.flags;
  // The folder stays open while the run's own files may need removing.
  const bool keepFolder = read && (flags & KEEP_OWN_FILES) != 0 && (flags & KEEP_FOLDER) != 0;
  if (keepFolder) run->folder = run->descriptors[3];
  closeDescriptors(run, keepFolder ? 3 : -1);
  if (error == 0 && !watch(channel, TAG_FIRST_RUN + static_cast<std::uint64_t>(slot))) {
    error = errno;
    kill(analyser, SIGKILL);  // its own child: reaped with the others
  }
  answer(channel, KEEPER_STARTED, error, analyser, 0, false, 0);
  if (error != 0) {
    close(channel);
    if (run->folder >= 0) close(run->folder);
    freeStrings(run);
    free(run);
    return;
  }
  run->channel = channel;
  run->analyser = analyser;
  run->started = analyser;
  keeper.runs[slot] = run;
}

// A word on a run's channel: the host asks for the end, or its end is gone
// (with no word: the host died, and the run's files go with it).
void channelReady(int slot, long long now) {
  Run* run = keeper.runs[slot];
  if (run == nullptr || run->endAsked) return;
  char word = 0;
  const ssize_t got = recv(run->channel, &word, 1, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  run->vanished = got <= 0;
  endRun(run, now);
}

// The host's messages on the control socket: whether it is still there.
bool controlReady() {
  for (;;) {
    char text[16];
    int channel = -1;
    int count = 0;
    const ssize_t got = receiveWithDescriptors(CONTROL, text, sizeof text, &channel, 1, &count, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    if (text[0] == KEEPER_RUN && count == 1) {
      takeRun(channel);
    } else if (text[0] == KEEPER_FOLDERS && count == 1 && keeper.folderNotes < 0) {
      keeper.folderNotes = channel;
      if (!watch(channel, TAG_FOLDERS)) {
        close(channel);
        keeper.folderNotes = -1;
      }
    } else if (count == 1) {
      close(channel);
    }
  }
}

void drainSignals() {
  signalfd_siginfo info;
  while (read(keeper.signals, &info, sizeof info) > 0) {
  }
}

// The host is gone: every run's tree ends, in waves, for KEEPER_ENDING_LIMIT
// at most; the files of the runs in progress and the folders named go.
void endEverything() {
  readFolderNotes(&keeper.folderNotes, &keeper.folders);
  const long long start = monotonicMilliseconds();
  for (int i = 0; i < keeper.slots; ++i) {
    Run* run = keeper.runs[i];
    if (run == nullptr) continue;
    // A run that the host gave up is no longer its: its files may be a
    // later run's. Those of the others go once everything has ended.
    if (!run->endAsked) run->vanished = true;
    endRun(run, start);
  }
  for (;;) {
    const long long now = monotonicMilliseconds();
    reapEnded(now);
    for (int i = 0; i < keeper.otherCount; ++i) kill(keeper.others[i], SIGKILL);
    killListedChildren(nullptr, nullptr);
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) break;
    if (now - start >= KEEPER_ENDING_LIMIT) break;
    pollfd ready{keeper.signals, POLLIN, 0};
    poll(&ready, 1, 20);
    drainSignals();
  }
  // Removed only now: nothing of the host's runs writes there any more.
  for (int i = 0; i < keeper.slots; ++i) {
    if (keeper.runs[i] != nullptr) finishRun(i, keeper.runs[i]->analyser != 0 ? 1 : 0);
  }
  for (int i = 0; i < keeper.folders.count; ++i) removeFolder(keeper.folders.names[i]);
}

}  // namespace

int main() {
  // Descriptor 4 held the program's own image for its start; 3 is the
  // host's socket, without which there is nothing to keep.
  close(4);
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(CONTROL, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return 1;
  // Its name in the process table, where the start from memory left "4".
  prctl(PR_SET_NAME, "quendrix-keeper", 0, 0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Nothing that the host's terminal or group is sent reaches it; it ends
  // when the host does.
  for (int i = 0; i < KEEPER_IGNORED_COUNT; ++i) signal(KEEPER_IGNORED[i], SIG_IGN);
  if (fcntl(CONTROL, F_SETFD, FD_CLOEXEC) != 0) return 1;
  keeper.self = getpid();
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &children, nullptr) != 0) return 1;
  keeper.signals = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  keeper.events = epoll_create1(EPOLL_CLOEXEC);
  if (keeper.signals < 0 || keeper.events < 0) return 1;
  if (!watch(CONTROL, TAG_CONTROL) || !watch(keeper.signals, TAG_SIGNALS)) return 1;
  keeper.hasList = openChildList();
  bool ending = false;
  for (;;) {
    epoll_event ready[64];
    const int count = epoll_wait(keeper.events, ready, 64, ending ? 20 : -1);
    if (count < 0 && errno != EINTR) break;
    const long long now = monotonicMilliseconds();
    bool control = false;
    bool hostGone = false;
    // The children's ends and the runs' words first: a run that the host
    // ended before it asked for the next start is ended before that start.
    for (int i = 0; i < count; ++i) {
      const std::uint64_t tag = ready[i].data.u64;
      if (tag == TAG_CONTROL) {
        control = true;
      } else if (tag == TAG_SIGNALS) {
        drainSignals();
        reapEnded(now);
      } else if (tag == TAG_FOLDERS) {
        readFolderNotes(&keeper.folderNotes, &keeper.folders);
      } else {
        channelReady(static_cast<int>(tag - TAG_FIRST_RUN), now);
      }
    }
    if (control && count == 64) {
      // Words that did not fit this round come before any new start.
      continue;
    }
    if (control) hostGone = !controlReady();
    if (hostGone) break;
    ending = settleRuns(now);
  }
  endEverything();
  return 0;
}
