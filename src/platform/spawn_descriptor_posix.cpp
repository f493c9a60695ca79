// The host's own start of a program with a pid descriptor taken by the
// start itself (clone3 with CLONE_PIDFD, or clone's, on Linux), so that
// the child is known by the descriptor from its first moment on, however
// soon the kernel reaps it (a host that ignores SIGCHLD): a descriptor
// opened after the start could name whatever took the number of a child
// that had ended and been reaped meanwhile. The child is a copy of the host
// (no CLONE_VM: the C library's own start cannot hand the descriptor back),
// and the host's thread waits (CLONE_VFORK) until it runs its program or
// has failed to.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "process_posix.h"
#include "resettable_signals.h"

#ifdef __linux__

namespace {

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
// The same numbers on every architecture.
#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// clone3's arguments as the kernel takes them (the first version's).
struct CloneArguments {
  std::uint64_t flags;
  std::uint64_t pidDescriptor;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;
  std::uint64_t stackSize;
  std::uint64_t tls;
};

// A copy of this process that it waits for until the copy has run a
// program or ended, with *descriptor its pid descriptor: 0 in the copy,
// its process number here, or -1 with errno.
long cloneWithDescriptor(int* descriptor) {
  CloneArguments arguments{};
  arguments.flags = CLONE_PIDFD | CLONE_VFORK;
  arguments.pidDescriptor = reinterpret_cast<std::uintptr_t>(descriptor);
  arguments.exitSignal = SIGCHLD;
  const long cloned = syscall(SYS_clone3, &arguments, sizeof arguments);
  // EPERM, for these flags, only from a filter: container runtimes whose
  // lists predate clone3 refuse it so, and let clone through.
  if (cloned != -1 || (errno != ENOSYS && errno != EPERM)) return cloned;
  // Without clone3 (Linux 5.2, or a filter that refuses it as unknown or
  // forbidden): clone, whose first two arguments are the other way round on
  // s390x; the descriptor comes back where the parent's thread id would.
  const unsigned long flags = CLONE_PIDFD | CLONE_VFORK | SIGCHLD;
#if defined(__s390x__)
  return syscall(SYS_clone, 0UL, flags, descriptor, nullptr, 0UL);
#else
  return syscall(SYS_clone, flags, 0UL, descriptor, nullptr, 0UL);
#endif
}

// What the copy needs, all made before the copy is, as it must take no
// lock and allocate nothing.
struct ChildPlan {
  const DescriptorStart* start;
  int report;       // where it writes the error that kept it from the program
  long probeLimit;  // how far the descriptors are closed without a listing
  char candidate[PATH_MAX];
};

[[noreturn]] void failChild(const ChildPlan& plan, int error) {
  ssize_t written;
  do {
    written = write(plan.report, &error, sizeof error);
  } while (written == -1 && errno == EINTR);
  _exit(127);
}

// Makes from the child's descriptor to, inheritable.
bool moveTo(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) == to;
}

// A directory entry as getdents64 writes it.
struct ListedEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Closes every descriptor from first on but keep: all at once where the
// kernel can (Linux 5.9), else those that /proc/self/fd lists, else every
// number below the limit.
void closeFrom(int first, int keep, long probeLimit) {
  const bool below = keep <= first || syscall(SYS_close_range, first, keep - 1, 0) == 0;
  if (below && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(8) char entries[4096];
    long got;
    while ((got = syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const ListedEntry*>(entries + at);
        at += entry->length;
        long fd = 0;
        const char* digit = entry->name;
        if (*digit < '0' || *digit > '9') continue;
        for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
        if (fd >= first && fd != keep && fd != listing) close(static_cast<int>(fd));
      }
    }
    close(listing);
    if (got == 0) return;
  }
  for (long fd = first; fd < probeLimit; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

// Runs the program as posix_spawnp would: a name with a slash as it is,
// any other along PATH (an empty entry being the current folder), passing
// over entries where it is not found or may not be run.
[[noreturn]] void execChild(ChildPlan& plan) {
  const DescriptorStart& start = *plan.start;
  char* const* words = start.words;
  if (strchr(words[0], '/') != nullptr) {
    execve(words[0], words, start.environment);
    failChild(plan, errno);
  }
  const char* path = start.path != nullptr ? start.path : "/bin:/usr/bin";
  const size_t nameLength = strlen(words[0]);
  bool denied = false;
  for (const char* entry = path;; ++entry) {
    const char* entryEnd = strchr(entry, ':');
    const size_t entryLength = entryEnd != nullptr ? static_cast<size_t>(entryEnd - entry) : strlen(entry);
    if (entryLength + nameLength + 2 <= sizeof plan.candidate) {
      size_t at = 0;
      if (entryLength > 0) {
        memcpy(plan.candidate, entry, entryLength);
        plan.candidate[entryLength] = '/';
        at = entryLength + 1;
      }
      memcpy(plan.candidate + at, words[0], nameLength + 1);
      execve(plan.candidate, words, start.environment);
      switch (errno) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          failChild(plan, errno);
      }
    }
    if (entryEnd == nullptr) break;
    entry = entryEnd;
  }
  failChild(plan, denied ? EACCES : ENOENT);
}

// Sets signal back to its default in the copy through the kernel itself,
// not the C library's sigaction, which a preloaded library may replace (the
// JVM's libjsig takes a lock there that another of the host's threads may
// have held at the copy, which would then wait for ever). The kernel's
// action all zero is SIG_DFL with no flags and an empty mask, whatever its
// layout on the architecture.
void resetSignal(int signal) {
#if defined(__sparc__) || defined(__alpha__)
  // Their rt_sigaction takes a restorer besides.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigaction(signal, &standard, nullptr);
#else
  alignas(8) unsigned char standard[64] = {};
  syscall(SYS_rt_sigaction, signal, standard, nullptr, static_cast<size_t>((NSIG - 1) / 8));
#endif
}

// The copy: what posix_spawn would set up (see SpawnSettings), then the
// program. Every signal is blocked when it begins.
[[noreturn]] void runChild(ChildPlan& plan) {
  const DescriptorStart& start = *plan.start;
  sigset_t reset;
  sigemptyset(&reset);
  addResettableSignals(&reset);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&reset, signal) == 1) resetSignal(signal);
  }
  if (start.ownGroup && setpgid(0, 0) != 0) failChild(plan, errno);
  if (start.folder >= 0 && fchdir(start.folder) != 0) failChild(plan, errno);
  for (int which = 0; which < 3; ++which) {
    if (start.standard[which] >= 0 && !moveTo(start.standard[which], which)) failChild(plan, errno);
  }
  if (start.inherited >= 0 && !moveTo(start.inherited, 3)) failChild(plan, errno);
  const ProcessConsole* console = start.console;
  const char* files[2] = {console != nullptr ? console->outputTo : nullptr,
                          console != nullptr ? console->errorTo : nullptr};
  const bool appends[2] = {console != nullptr && console->outputAppends, console != nullptr && console->errorAppends};
  for (int which = 0; which < 2; ++which) {
    if (files[which] == nullptr) continue;
    const int opened = open(files[which], O_WRONLY | O_CREAT | O_NOCTTY | (appends[which] ? O_APPEND : O_TRUNC), 0666);
    if (opened < 0) failChild(plan, errno);
    if (opened != which + 1) {
      if (dup2(opened, which + 1) != which + 1) failChild(plan, errno);
      close(opened);
    }
  }
  closeFrom(start.inherited >= 0 ? 4 : 3, plan.report, plan.probeLimit);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execChild(plan);
}

// The probe goes this far at most, as the C library's start's does.
constexpr long PROBE_LIMIT = 65536;

}  // namespace

int startWithDescriptor(const DescriptorStart& start, pid_t* child, int* descriptor, bool* unsupported) {
  *child = 0;
  *descriptor = -1;
  *unsupported = false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  // The report's end lies above the child's 0 to 4, where no move lands.
  const int reportEnd = report[1] >= 5 ? report[1] : fcntl(report[1], F_DUPFD_CLOEXEC, 5);
  const int duplicated = errno;
  if (reportEnd != report[1]) close(report[1]);
  if (reportEnd < 0) {
    close(report[0]);
    return duplicated;
  }
  ChildPlan plan;
  plan.start = &start;
  plan.report = reportEnd;
  rlimit limit{};
  plan.probeLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : PROBE_LIMIT;
  if (plan.probeLimit > PROBE_LIMIT) plan.probeLimit = PROBE_LIMIT;
  // No handler of the host's may run in the copy before it has reset them.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);  // the calling thread's, on Linux
  int taken = -1;
  const long cloned = cloneWithDescriptor(&taken);
  if (cloned == 0) runChild(plan);
  const int cloneError = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(reportEnd);
  if (cloned < 0) {
    close(report[0]);
    // EPERM: a filter that refuses clone with these flags too.
    *unsupported = cloneError == ENOSYS || cloneError == EINVAL || cloneError == EPERM;
    return cloneError;
  }
  // The child has run its program or ended by now: its report is there if
  // it failed, else the pipe's end.
  int childError = 0;
  ssize_t got;
  do {
    got = read(report[0], &childError, sizeof childError);
  } while (got == -1 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    // Reaped here, unless the kernel has (a host that ignores SIGCHLD).
    if (taken >= 0) {
      siginfo_t info{};
      while (waitid(static_cast<idtype_t>(P_PIDFD_TYPE), static_cast<id_t>(taken), &info, WEXITED) == -1 &&
             errno == EINTR) {
      }
      close(taken);
    } else {
      while (waitpid(static_cast<pid_t>(cloned), nullptr, 0) == -1 && errno == EINTR) {
      }
    }
    return childError;
  }
  *child = static_cast<pid_t>(cloned);
  *descriptor = taken;
  return 0;
}

#else

int startWithDescriptor(const DescriptorStart&, pid_t* child, int* descriptor, bool* unsupported) {
  *child = 0;
  *descriptor = -1;
  *unsupported = true;
  return ENOSYS;
}

#endif
