// Starting a program on POSIX systems: through the keeper (keeper.h) where
// it runs, else posix_spawnp, never fork, so that the cost does not grow
// with the host's heap; the child gets only what it should (its
// descriptors, signals, folder, console and environment).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <cstring>

#include "command_words.h"
#include "glibc_floor.h"
#include "keeper.h"
#include "process.h"
#include "process_posix.h"
#include "resettable_signals.h"
#include "socket_messages.h"
#include "system_functions.h"

extern char** environ;

namespace {

// Adds a close action for fd. A descriptor at or above the soft limit of
// open files cannot be named in a close action (EBADF): it is passed over
// rather than fail the start, and may reach the child unless it was opened
// close-on-exec.
int addClose(posix_spawn_file_actions_t* actions, long fd) {
  const int error = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
  return error == EBADF ? 0 : error;
}

// Close actions for the descriptors from first on that /proc/self/fd lists
// (the table's listing).
// 0, or the error of an action; *complete is false when the listing cannot
// be read to its end, so that it is not taken for whole.
int addCloseOfListedDescriptors(posix_spawn_file_actions_t* actions, int first, bool* complete) {
  *complete = false;
  const char* folder = systemFunctions().descriptorListing;
  DIR* listing = folder != nullptr ? opendir(folder) : nullptr;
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
  // With changeFolder, the child first changes to the folder open at folder
  // (whose descriptor is then closed with the others). With an inherited
  // descriptor (never 3), the child gets a copy of it as its descriptor 3,
  // and keeps only 0 to 3.
  // With standard descriptors (three, -1 for none), the child gets a copy of
  // each as its 0, 1 and 2 in turn. With a console, the child's standard
  // output and error go to its files.
  // With a second inherited one (never 3 or 4, and only beside a first), it
  // is the child's 4, and only 0 to 4 are kept.
  int prepare(bool ownGroup, bool changeFolder, int folder, int inherited, const int* standard = nullptr,
              const ProcessConsole* console = nullptr, int secondInherited = -1) {
    if (actionsError_ != 0) return actionsError_;
    if (attributesError_ != 0) return attributesError_;
    const SystemFunctions& functions = systemFunctions();
    int error = changeFolder ? functions.addFchdir(&actions_, folder) : 0;
    // The standard ones first: none of them is 3 or 4 once those are taken.
    for (int which = 0; error == 0 && standard != nullptr && which < 3; ++which) {
      if (standard[which] >= 0) error = posix_spawn_file_actions_adddup2(&actions_, standard[which], which);
    }
    if (error == 0 && inherited >= 0) error = posix_spawn_file_actions_adddup2(&actions_, inherited, 3);
    if (error == 0 && secondInherited >= 0) error = posix_spawn_file_actions_adddup2(&actions_, secondInherited, 4);
    if (error == 0 && console != nullptr && console->outputTo != nullptr) {
      error = posix_spawn_file_actions_addopen(&actions_, 1, console->outputTo, openFlags(console->outputAppends),
                                               0666);
    }
    if (error == 0 && console != nullptr && console->errorTo != nullptr) {
      error = posix_spawn_file_actions_addopen(&actions_, 2, console->errorTo, openFlags(console->errorAppends),
                                               0666);
    }
    if (error != 0) return error;
    const int firstClosed = secondInherited >= 0 ? 5 : inherited >= 0 ? 4 : 3;
    error = functions.addCloseFrom != nullptr ? functions.addCloseFrom(&actions_, firstClosed)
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

// Cleared once the system has refused a start with a pid descriptor.
std::atomic<bool> descriptorStarts{true};

bool watchStopped(ProcessWatch* watch) {
  pthread_mutex_lock(&watch->lock);
  const bool stopped = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  return stopped;
}

// Makes child, as run number run, the program that a stop ends (through its
// keeper's channel or its pid descriptor, where it has one); false when a
// stop came first.
bool publishRunning(ProcessWatch* watch, pid_t child, int descriptor, int channel, std::uint64_t run) {
  pthread_mutex_lock(&watch->lock);
  watch->running = child;
  watch->descriptor = descriptor;
  watch->channel = channel;
  watch->run = run;
  watch->expired = watch->interrupted = false;
  const bool stopped = watch->stopped;
  pthread_mutex_unlock(&watch->lock);
  return !stopped;
}

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424  // the same number on every architecture
#endif
// pidfd_send_signal's flag for the group that the process leads (Linux 6.9).
constexpr unsigned PIDFD_GROUP = 1U << 2;

int sendThrough(int descriptor, unsigned flags) {
#ifdef __linux__
  return static_cast<int>(syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, flags));
#else
  (void)descriptor;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether a call failed with error because the system (or a filter such
// as a container runtime's) does not let it run at all.
bool refusedCall(int error) { return error == ENOSYS || error == EPERM; }

// Whether the system lets a pid descriptor signal its process: asked of
// this process's own, with no signal, at each call (a filter may have come
// since: one that a test puts on a copy of the host, say).
bool descriptorsSignal() {
  const int own = systemFunctions().openPidDescriptor(getpid());
  if (own < 0) return false;
#ifdef __linux__
  const bool sent = syscall(SYS_pidfd_send_signal, own, 0, nullptr, 0U) == 0;
#else
  const bool sent = false;
#endif
  close(own);
  return sent;
}

// Whether the child of descriptor has not been reaped yet (it may have
// ended): then its number, and so its group's, is still its own.
bool unreaped(int descriptor) {
  siginfo_t info{};
  int got;
  do {
    got = waitid(static_cast<idtype_t>(P_PIDFD_TYPE), static_cast<id_t>(descriptor), &info,
                 WEXITED | WNOHANG | WNOWAIT);
  } while (got == -1 && errno == EINTR);
  return got == 0;
}

// The same for a child known by its number alone.
bool unreapedChild(pid_t child) {
  siginfo_t info{};
  int got;
  do {
    got = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got == -1 && errno == EINTR);
  return got == 0;
}

}  // namespace

bool ownStartsTakeDescriptors() {
  return systemFunctions().pidDescriptorStarts && descriptorStarts.load(std::memory_order_relaxed);
}

bool childrenReapedUnseen() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return true;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

void killFamily(pid_t child) {
  if (kill(-child, SIGKILL) == -1 && errno == ESRCH) kill(child, SIGKILL);
}

void endFamily(pid_t child, int descriptor, int channel) {
  if (channel >= 0) {
    endKept(channel);
  } else if (descriptor >= 0) {
    // The group by the child itself, which no other process can be; where
    // the kernel cannot (before 6.9), by its number while that is surely
    // the child's: unreaped, with nothing but this host to reap it. A group
    // whose leader the kernel may reap at any moment is never signalled.
    // A filter may refuse pidfd_send_signal itself (EPERM, ENOSYS): then
    // the child too by its number, under the same rule.
    if (sendThrough(descriptor, PIDFD_GROUP) == -1 && (errno == EINVAL || refusedCall(errno)) &&
        !childrenReapedUnseen() && unreaped(descriptor)) {
      kill(-child, SIGKILL);
    }
    if (sendThrough(descriptor, 0) == -1 && refusedCall(errno) && !childrenReapedUnseen() && unreaped(descriptor)) {
      kill(child, SIGKILL);
    }
  } else if (!childrenReapedUnseen() && unreapedChild(child)) {
    killFamily(child);
  }
}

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

// What ends a start through the keeper while it waits: a stop of its
// watch, the caller's check, and its time limit.
struct KeptStartStop {
  const ProcessOptions* options;
  bool stopped = false;
  bool interrupted = false;
};

bool keptStartStopped(void* context) {
  auto* stop = static_cast<KeptStartStop*>(context);
  const ProcessOptions& options = *stop->options;
  stop->stopped = options.watch != nullptr && watchStopped(options.watch);
  stop->interrupted = !stop->stopped && options.stopCheck.wanted != nullptr &&
                      options.stopCheck.wanted(options.stopCheck.context);
  return stop->stopped || stop->interrupted;
}

// The start through the keeper, as spawnUnderWatch gives it.
int spawnKept(char* const* program, char* const* environment, const ProcessOptions& options, bool leadsGroup,
              std::uint64_t run, pid_t* child, int* channel, ProcessEnd* end) {
  ProcessWatch* watch = options.watch;
  if (watch != nullptr && watchStopped(watch)) {
    end->cancelled = true;
    return 0;
  }
  KeptStartStop stop{&options};
  KeptStop stops{};
  stops.wanted = keptStartStopped;
  stops.context = &stop;
  if (options.timeLimit > 0) stops.deadline = monotonicMilliseconds() + options.timeLimit;
  const KeptStart start{program,
                        environment,
                        leadsGroup,
                        options.endsLeftovers,
                        options.folder.descriptor,
                        options.inherited,
                        options.console,
                        options.ownFiles,
                        options.streams,
                        stops};
  const int error = startKept(start, child, channel);
  if (error != 0) return error;
  if (*child == 0) {
    // Ended before the keeper answered: closed, interrupted, or at its limit.
    end->cancelled = stop.stopped;
    end->interrupted = stop.interrupted;
    end->timedOut = !stop.stopped && !stop.interrupted;
    return 0;
  }
  // A stop that came during the start found nothing to stop: it is done here.
  if (watch != nullptr && !publishRunning(watch, *child, -1, *channel, run)) endKept(*channel);
  return 0;
}

}  // namespace

int spawnUnderWatch(char* commandLine, const ProcessOptions& options, std::uint64_t run, pid_t* child,
                    int* channel, int* descriptor, ProcessEnd* end) {
  *end = ProcessEnd{};
  *child = 0;
  *channel = -1;
  *descriptor = -1;
  CommandWords split;
  char* const* program = options.words;
  if (program == nullptr) {
    if (!splitCommandWords(commandLine, &split)) return E2BIG;
    program = split.words;
  }
  if (program[0] == nullptr) return PROCESS_NO_PROGRAM;
  const bool leadsGroup = options.ownGroup || options.timeLimit > 0;
  char* const* environment = options.console != nullptr && options.console->environment != nullptr
                                 ? options.console->environment
                                 : environ;
  int keeperError = 0;
  if (keeperInUse(&keeperError)) return spawnKept(program, environment, options, leadsGroup, run, child, channel, end);
  // A keeper that cannot start for now fails the start; only where none
  // can run at all does the host start the program itself.
  if (keeperError != 0) return keeperError;
  int standard[3];
  for (int which = 0; which < 3; ++which) standard[which] = options.streams[which] ? fileno(options.streams[which]) : -1;
  ProcessWatch* watch = options.watch;
  if (ownStartsTakeDescriptors()) {
    // A child that the kernel may reap unseen is stopped through its pid
    // descriptor alone: where a filter refuses that, nothing could stop it.
    if (childrenReapedUnseen() && !descriptorsSignal()) return PROCESS_NO_SAFE_STOP;
    if (watch != nullptr && watchStopped(watch)) {
      end->cancelled = true;
      return 0;
    }
    const DescriptorStart start{program,          environment,           getenv("PATH"), leadsGroup,
                                options.folder.descriptor, options.inherited, standard,       options.console};
    bool unsupported = false;
    const int error = startWithDescriptor(start, child, descriptor, &unsupported);
    if (error == 0) {
      if (watch != nullptr && !publishRunning(watch, *child, *descriptor, -1, run)) endFamily(*child, *descriptor, -1);
      return 0;
    }
    if (!unsupported) return error;
    // A kernel (or an emulator) that refuses the start: posix_spawn's, from now on.
    descriptorStarts.store(false, std::memory_order_relaxed);
  }
  // Without a pid descriptor from the start, only a child that nothing but
  // this host reaps keeps its number until the host has seen its end.
  if (childrenReapedUnseen()) return PROCESS_NO_SAFE_STOP;
  const int folder = options.folder.descriptor;
  const bool changeFolder = folder >= 0 && systemFunctions().addFchdir != nullptr;
  const bool throughShell = folder >= 0 && !changeFolder;
  SpawnSettings settings;
  int error = settings.prepare(leadsGroup, changeFolder, folder, options.inherited, standard, options.console);
  if (error != 0) return error;
  ShellWords shell;
  char* const* words = program;
  if (throughShell) {
    if (options.folder.path == nullptr) return EINVAL;
    if ((error = findProgram(folder, program[0], true)) != 0) return error;
    if (!shell.make(options.folder.path, program)) return ENOMEM;
    words = shell.words();
  }
  if (watch != nullptr && watchStopped(watch)) {
    end->cancelled = true;
    return 0;
  }
  // No lock is held across the start: where the start is a fork (qemu-user
  // makes one of every vfork), the child must find nothing half taken.
  const int spawned = throughShell
      ? posix_spawn(child, words[0], settings.actions(), settings.attributes(), words, environment)
      : posix_spawnp(child, words[0], settings.actions(), settings.attributes(), words, environment);
  if (spawned != 0) {
    *child = 0;
    return spawned;
  }
  // A stop that came during the start found nothing to stop: it is done here.
  if (watch != nullptr && !publishRunning(watch, *child, -1, -1, run)) endFamily(*child, -1, -1);
  return 0;
}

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

int spawnKeeper(int image, int control, pid_t* child) {
  // Its standard descriptors are the null device's; the host's own go to
  // each run with its request.
  ProcessConsole console{};
  console.outputTo = "/dev/null";
  console.errorTo = "/dev/null";
  const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (opened < 0) return errno;
  // The descriptors move to 0, 3 and 4 in turn: none may be at one of those
  // already, where another's move would take its place first.
  const int null = fcntl(opened, F_DUPFD_CLOEXEC, 5);
  close(opened);
  if (null < 0) return errno;
  const int controlAbove = fcntl(control, F_DUPFD_CLOEXEC, 5);
  const int imageAbove = fcntl(image, F_DUPFD_CLOEXEC, 5);
  SpawnSettings settings;
  int error = controlAbove < 0 || imageAbove < 0 ? errno : 0;
  const int standard[3] = {null, -1, -1};
  if (error == 0) error = settings.prepare(true, false, -1, controlAbove, standard, &console, imageAbove);
  if (error == 0) {
    static char path[] = "/proc/self/fd/4";
    static char name[] = "quendrix-keeper";
    char* words[] = {name, nullptr};
    // No environment, but under qemu-user the root that the emulator finds
    // the keeper's loader in (the keeper itself reads nothing of it).
    static char prefixName[] = "QEMU_LD_PREFIX=";
    char* prefix = nullptr;
    if (const char* value = getenv("QEMU_LD_PREFIX")) {
      prefix = static_cast<char*>(malloc(sizeof prefixName + strlen(value)));
      if (prefix != nullptr) {
        memcpy(prefix, prefixName, sizeof prefixName - 1);
        memcpy(prefix + sizeof prefixName - 1, value, strlen(value) + 1);
      }
    }
    char* environment[] = {prefix, nullptr};
    error = posix_spawn(child, path, settings.actions(), settings.attributes(), words, environment);
    free(prefix);
  }
  if (controlAbove >= 0) close(controlAbove);
  if (imageAbove >= 0) close(imageAbove);
  close(null);
  return error;
}
