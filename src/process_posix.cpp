// Starting the analyser on POSIX systems: posix_spawnp, never fork, so the
// cost does not grow with the host's heap.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>

#include "command_words.h"
#include "glibc_floor.h"
#include "process.h"
#include "process_posix.h"

extern char** environ;

namespace {

// posix_spawn_file_actions_addclosefrom_np, where the C library has it
// (glibc 2.34 and later): looked up at run time, so that the library still
// loads where it is missing.
using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);

#ifdef QUENDRIX_CLOSE_FALLBACK
// A build for the tests of the fallback, on a C library that has both.
AddCloseFrom findAddCloseFrom() { return nullptr; }
#else
AddCloseFrom findAddCloseFrom() {
  static std::atomic<AddCloseFrom> found{nullptr};
  static std::atomic<bool> lookedUp{false};
  if (!lookedUp.load(std::memory_order_acquire)) {
    found.store(reinterpret_cast<AddCloseFrom>(
                    dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np")),
                std::memory_order_relaxed);
    lookedUp.store(true, std::memory_order_release);
  }
  return found.load(std::memory_order_relaxed);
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

// Close actions for the descriptors above 2 that /proc/self/fd lists. False
// when the listing cannot be read to its end, so that it is not taken for
// complete; error then holds what stopped the actions, if anything did.
bool addCloseOfListedDescriptors(posix_spawn_file_actions_t* actions, int* error) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return false;
  const int own = dirfd(listing);
  bool complete = false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    if ((*error = addClose(actions, fd)) != 0) break;
  }
  closedir(listing);
  return complete || *error != 0;
}

// Without addclosefrom: a close action for every descriptor above 2 that is
// open now, as /proc/self/fd lists them, or, where that listing cannot be
// had whole, as probing every number below the descriptor limit finds them.
// A descriptor that another thread opens after this look and before the
// start, without close-on-exec, can still reach the child.
int addCloseOfOpenDescriptors(posix_spawn_file_actions_t* actions) {
  int error = 0;
  if (addCloseOfListedDescriptors(actions, &error)) return error;
  // Close actions already added for a part of the listing do no harm: each
  // descriptor is closed once more at most, and a close that fails in the
  // child is ignored.
  rlimit limit{};
  const long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < last; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1) continue;
    if ((error = addClose(actions, fd)) != 0) return error;
  }
  return 0;
}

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
  // an empty signal mask and no signal ignored (see prepareSpawnAttributes).
  // 0, or the error that stopped the settings.
  int prepare() {
    if (actionsError_ != 0) return actionsError_;
    if (attributesError_ != 0) return attributesError_;
    const AddCloseFrom addCloseFrom = findAddCloseFrom();
    const int error = addCloseFrom != nullptr ? addCloseFrom(&actions_, 3)
                                              : addCloseOfOpenDescriptors(&actions_);
    if (error != 0) return error;
    return prepareSpawnAttributes(&attributes_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int actionsError_ = 0;
  int attributesError_ = 0;
};

// Waits for the child's end: 0 once it has ended, else the error. A wait
// that a signal interrupts is retried. ECHILD means that the child has ended
// and was reaped without us (a host that ignores SIGCHLD has the kernel do
// it), so it counts as ended; any other error is returned.
int waitForEnd(pid_t child) {
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, 0) != -1) return 0;
    if (errno == EINTR) continue;
    return errno == ECHILD ? 0 : errno;
  }
}

}  // namespace

void addIgnoredSignals(sigset_t* set) {
  // Between the last classic signal and SIGRTMIN lie those that the C
  // library keeps for its threads; resetting them would fail on some.
  const int firstReal = SIGRTMIN;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (signal > 31 && signal < firstReal) continue;
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) continue;
    // sa_handler and sa_sigaction share their storage, and the kernel takes
    // SIG_IGN there as ignored whatever the flags say (the JVM sets
    // SA_SIGINFO even when it ignores a signal).
    if (action.sa_handler == SIG_IGN) sigaddset(set, signal);
  }
}

int prepareSpawnAttributes(posix_spawnattr_t* attributes) {
  // A Java thread blocks some signals, and a mask is inherited. Dispositions
  // are reset for the signals that the host ignores now and for those alone:
  // glibc before 2.24 ends the child with 127 at the first signal of the set
  // that it cannot reset, such as SIGKILL.
  sigset_t none;
  sigset_t ignored;
  sigemptyset(&none);
  sigemptyset(&ignored);
  addIgnoredSignals(&ignored);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_USEVFORK
  // Older C libraries fork unless told otherwise; later ones ignore it.
  flags |= POSIX_SPAWN_USEVFORK;
#endif
  int error = posix_spawnattr_setsigmask(attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &ignored);
  if (error == 0) error = posix_spawnattr_setflags(attributes, flags);
  return error;
}

int runProcessToEnd(char* commandLine) {
  CommandWords split;
  if (!splitCommandWords(commandLine, &split)) return E2BIG;
  if (split.count == 0) return PROCESS_NO_PROGRAM;
  SpawnSettings settings;
  const int error = settings.prepare();
  if (error != 0) return error;
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, split.words[0], settings.actions(),
                                   settings.attributes(), split.words, environ);
  if (spawned != 0) return spawned;
  return waitForEnd(child);
}
