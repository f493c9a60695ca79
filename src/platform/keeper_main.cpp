// The keeper (see keeper_protocol.h): the parent of every analyser of one
// host, and a child subreaper, so that every process its analysers start
// stays below it whatever group or session it moves to. It reads nothing of
// its environment (it is started with none, or under qemu-user with the
// emulator's QEMU_LD_PREFIX alone), writes nothing but the removal of what
// the host named to it, and signals only its own children while they are
// not reaped, whose numbers nobody else can have then. Linux only; linked
// as C, with no C++ runtime.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "glibc_floor.h"
#include "keeper_parts.h"
#include "keeper_protocol.h"
#include "resettable_signals.h"

extern char** environ;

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

// A descriptor at or above this takes no number that a start hands on.
constexpr int FIRST_OWN = 10;

// SIGCHLD, blocked, as a descriptor to poll: -1 on failure.
int childSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void drainSignals(int signals) {
  signalfd_siginfo info;
  while (read(signals, &info, sizeof info) > 0) {
  }
}

// The state letter and the parent of a process, from /proc/PID/stat
// ("pid (name) state ppid ..."; the name may hold anything, so after the
// last ')'): false when it is gone.
bool statusOf(long pid, char* state, long* parent) {
  char name[64];
  snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  const int stat = open(name, O_RDONLY | O_CLOEXEC);
  if (stat < 0) return false;
  char text[512];
  const ssize_t got = read(stat, text, sizeof text - 1);
  close(stat);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* close = strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  *state = close[2];
  *parent = strtol(close + 3, nullptr, 10);
  return true;
}

// The run keepers that this process made and has not reaped.
struct Keepers {
  pid_t* pids = nullptr;
  int count = 0;
  int capacity = 0;
};

bool isKeeper(const Keepers* keepers, long pid) {
  for (int i = 0; keepers != nullptr && i < keepers->count; ++i) {
    if (keepers->pids[i] == pid) return true;
  }
  return false;
}

void addKeeper(Keepers* keepers, pid_t pid) {
  if (keepers->count == keepers->capacity) {
    const int capacity = keepers->capacity == 0 ? 16 : keepers->capacity * 2;
    void* grown = realloc(keepers->pids, static_cast<std::size_t>(capacity) * sizeof(pid_t));
    if (grown == nullptr) return;  // then ended at once with the rest, at the host's end
    keepers->pids = static_cast<pid_t*>(grown);
    keepers->capacity = capacity;
  }
  keepers->pids[keepers->count++] = pid;
}

void forgetKeeper(Keepers* keepers, pid_t pid) {
  for (int i = 0; i < keepers->count; ++i) {
    if (keepers->pids[i] != pid) continue;
    keepers->pids[i] = keepers->pids[--keepers->count];
    return;
  }
}

// Sends SIGKILL to every child of this process that is not reaped yet (a
// zombie takes it harmlessly), but the run keepers in keep: the children as
// the kernel lists them, or, where it does not, as /proc's stat files name
// their parent. Whether any was found.
bool killChildren(const Keepers* keep) {
  char name[64];
  const pid_t self = getpid();
  snprintf(name, sizeof name, "/proc/self/task/%ld/children", static_cast<long>(self));
  bool found = false;
  const int list = open(name, O_RDONLY | O_CLOEXEC);
  if (list >= 0) {
    char text[4096];
    long number = 0;
    bool inNumber = false;
    for (;;) {
      const ssize_t got = read(list, text, sizeof text);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          number = number * 10 + (text[i] - '0');
          inNumber = true;
        } else if (inNumber) {
          if (!isKeeper(keep, number)) kill(static_cast<pid_t>(number), SIGKILL);
          found = true;
          number = 0;
          inNumber = false;
        }
      }
    }
    if (inNumber) {
      if (!isKeeper(keep, number)) kill(static_cast<pid_t>(number), SIGKILL);
      found = true;
    }
    close(list);
    return found;
  }
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  while (const dirent* entry = readdir(processes)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char state = 0;
    long parent = 0;
    if (!statusOf(pid, &state, &parent) || parent != self) continue;
    if (!isKeeper(keep, pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    found = true;
  }
  closedir(processes);
  return found;
}

// Stops pid and waits (a second at most) until it is: stopped, it reaps
// none of its children, whose numbers then stay theirs.
void stopAndAwait(long pid) {
  kill(static_cast<pid_t>(pid), SIGSTOP);
  for (int tries = 0; tries < 2000; ++tries) {
    char state = 0;
    long parent = 0;
    if (!statusOf(pid, &state, &parent)) return;
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X') return;
    timespec pause{0, 500000};
    nanosleep(&pause, nullptr);
  }
}

// Appends pid's children (of each of its threads) to found, stopping each
// before it is added.
void addStoppedChildren(long pid, long** found, int* count, int* capacity) {
  char name[64];
  snprintf(name, sizeof name, "/proc/%ld/task", pid);
  DIR* tasks = opendir(name);
  if (tasks == nullptr) return;
  while (const dirent* task = readdir(tasks)) {
    char* end = nullptr;
    const long thread = strtol(task->d_name, &end, 10);
    if (end == task->d_name || *end != '\0') continue;
    char list[96];
    snprintf(list, sizeof list, "/proc/%ld/task/%ld/children", pid, thread);
    const int children = open(list, O_RDONLY | O_CLOEXEC);
    if (children < 0) continue;
    char text[4096];
    const ssize_t got = read(children, text, sizeof text - 1);
    close(children);
    if (got <= 0) continue;
    text[got] = '\0';
    for (char* at = text; *at != '\0';) {
      char* end = nullptr;
      const long child = strtol(at, &end, 10);
      if (end == at) break;
      at = end;
      if (child <= 0) continue;
      if (*count == *capacity) {
        const int grown = *capacity == 0 ? 64 : *capacity * 2;
        void* more = realloc(*found, static_cast<std::size_t>(grown) * sizeof(long));
        if (more == nullptr) continue;
        *found = static_cast<long*>(more);
        *capacity = grown;
      }
      stopAndAwait(child);
      (*found)[(*count)++] = child;
    }
  }
  closedir(tasks);
}

// Where this process is no subreaper (qemu-user passes none on), what the
// analyser started would go to the system's first process once the
// analyser is killed: the tree below it is killed first. Each process is
// stopped before its children are read, so that none is reaped meanwhile
// and every number read is still its process's when it is signalled; the
// analyser itself is this process's own, unreaped.
void endTreeWithoutSubreaper(pid_t analyser) {
  int subreaper = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0) return;
  long* found = nullptr;
  int count = 0;
  int capacity = 0;
  stopAndAwait(analyser);
  addStoppedChildren(analyser, &found, &count, &capacity);
  for (int i = 0; i < count; ++i) addStoppedChildren(found[i], &found, &count, &capacity);
  for (int i = 0; i < count; ++i) kill(static_cast<pid_t>(found[i]), SIGKILL);
  free(found);
}

// Ends every process below this one: each round kills the children (whose
// own children then come to this subreaper) and reaps what has ended, until
// none is left. The status of watched, if it is reaped here, goes to
// *status.
void endEverything(int signals, pid_t watched, int* status, bool* reaped) {
  for (;;) {
    killChildren(nullptr);
    for (;;) {
      int waitStatus = 0;
      const pid_t pid = waitpid(-1, &waitStatus, WNOHANG);
      if (pid > 0) {
        if (pid == watched && status != nullptr) {
          *status = waitStatus;
          *reaped = true;
        }
        continue;
      }
      if (pid == -1 && errno == EINTR) continue;
      if (pid == -1) return;  // ECHILD: nothing is left
      break;                  // children remain, not ended yet
    }
    pollfd ready{signals, POLLIN, 0};
    poll(&ready, 1, 20);
    drainSignals(signals);
  }
}

bool readFully(int channel, char* into, std::size_t length) {
  while (length > 0) {
    const ssize_t got = read(channel, into, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads the request and its descriptors (each moved to FIRST_OWN or above,
// close-on-exec): false when the channel ends first or the request is not one.
bool readRequest(int channel, Run* run) {
  run->descriptorCount = 0;
  char control[CMSG_SPACE(sizeof(int) * KEEPER_MAX_DESCRIPTORS)];
  iovec part{&run->request, sizeof run->request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const int count = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int descriptor;
      memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
      if (run->descriptorCount == KEEPER_MAX_DESCRIPTORS) {
        close(descriptor);
        continue;
      }
      const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, FIRST_OWN);
      close(descriptor);
      run->descriptors[run->descriptorCount++] = moved;
    }
  }
  if (static_cast<std::size_t>(got) < sizeof run->request &&
      !readFully(channel, reinterpret_cast<char*>(&run->request) + got, sizeof run->request - got)) {
    return false;
  }
  const KeeperRequest& request = run->request;
  if (request.mark != KEEPER_REQUEST_MARK || request.words == 0 || request.bytes == 0) return false;
  run->strings = static_cast<char*>(malloc(request.bytes + 1));
  run->words = static_cast<char**>(malloc((request.words + 1) * sizeof(char*)));
  run->environment = static_cast<char**>(malloc((request.environment + 1) * sizeof(char*)));
  run->ownFiles = static_cast<char**>(malloc((request.ownFiles + 1) * sizeof(char*)));
  if (run->strings == nullptr || run->words == nullptr || run->environment == nullptr || run->ownFiles == nullptr) {
    return false;
  }
  if (!readFully(channel, run->strings, request.bytes)) return false;
  run->strings[request.bytes] = '\0';
  // Every string in turn; a count that the bytes do not hold is refused.
  char* at = run->strings;
  char* end = run->strings + request.bytes;
  auto next = [&]() -> char* {
    if (at >= end) return nullptr;
    char* string = at;
    at += strlen(at) + 1;
    return string;
  };
  for (std::uint32_t i = 0; i < request.words; ++i) {
    if ((run->words[i] = next()) == nullptr) return false;
  }
  run->words[request.words] = nullptr;
  for (std::uint32_t i = 0; i < request.environment; ++i) {
    if ((run->environment[i] = next()) == nullptr) return false;
  }
  run->environment[request.environment] = nullptr;
  run->path = (request.flags & KEEP_HAS_PATH) != 0 ? next() : nullptr;
  run->outputTo = (request.flags & KEEP_OUTPUT_TO) != 0 ? next() : nullptr;
  run->errorTo = (request.flags & KEEP_ERROR_TO) != 0 ? next() : nullptr;
  if (((request.flags & KEEP_HAS_PATH) != 0 && run->path == nullptr) ||
      ((request.flags & KEEP_OUTPUT_TO) != 0 && run->outputTo == nullptr) ||
      ((request.flags & KEEP_ERROR_TO) != 0 && run->errorTo == nullptr)) {
    return false;
  }
  for (std::uint32_t i = 0; i < request.ownFiles; ++i) {
    if ((run->ownFiles[i] = next()) == nullptr) return false;
  }
  run->ownFiles[request.ownFiles] = nullptr;
  const int wanted = 3 + ((request.flags & KEEP_FOLDER) != 0) + ((request.flags & KEEP_INHERITED) != 0);
  return run->descriptorCount == wanted;
}

int openFlags(bool appends) { return O_WRONLY | O_CREAT | O_NOCTTY | (appends ? O_APPEND : O_TRUNC); }

// Starts the run's analyser: 0 with *child, or the error.
int startAnalyser(const Run& run, bool ownGroup, pid_t* child) {
  const std::uint32_t flags = run.request.flags;
  int at = 3;
  if ((flags & KEEP_FOLDER) != 0 && fchdir(run.descriptors[at++]) != 0) return errno;
  const int inherited = (flags & KEEP_INHERITED) != 0 ? run.descriptors[at] : -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  for (int standard = 0; standard < 3 && error == 0; ++standard) {
    error = posix_spawn_file_actions_adddup2(&actions, run.descriptors[standard], standard);
  }
  if (error == 0 && inherited >= 0) error = posix_spawn_file_actions_adddup2(&actions, inherited, 3);
  if (error == 0 && run.outputTo != nullptr) {
    error = posix_spawn_file_actions_addopen(&actions, 1, run.outputTo, openFlags((flags & KEEP_OUTPUT_APPENDS) != 0),
                                             0666);
  }
  if (error == 0 && run.errorTo != nullptr) {
    error = posix_spawn_file_actions_addopen(&actions, 2, run.errorTo, openFlags((flags & KEEP_ERROR_APPENDS) != 0),
                                             0666);
  }
  sigset_t none;
  sigset_t reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  addResettableSignals(&reset);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef POSIX_SPAWN_USEVFORK
  spawnFlags |= POSIX_SPAWN_USEVFORK;
#endif
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &reset);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, spawnFlags);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes, ownGroup ? 0 : run.request.group);
  // The program is searched for along the host's PATH, as the host's own
  // start would: this process's environment is that PATH alone.
  char pathEntry[] = "PATH=";
  char* searchEnvironment[2] = {nullptr, nullptr};
  char* pathSetting = nullptr;
  if (run.path != nullptr) {
    const std::size_t length = strlen(run.path);
    pathSetting = static_cast<char*>(malloc(sizeof pathEntry + length));
    if (pathSetting == nullptr) error = error != 0 ? error : ENOMEM;
    if (pathSetting != nullptr) {
      memcpy(pathSetting, pathEntry, sizeof pathEntry - 1);
      memcpy(pathSetting + sizeof pathEntry - 1, run.path, length + 1);
      searchEnvironment[0] = pathSetting;
    }
  }
  environ = searchEnvironment;
  if (error == 0) error = posix_spawnp(child, run.words[0], &actions, &attributes, run.words, run.environment);
  // A group that cannot be joined (the host moved to another session) gives
  // way to one of its own.
  if (error == EPERM && !ownGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    error = posix_spawnp(child, run.words[0], &actions, &attributes, run.words, run.environment);
  }
  static char* emptyEnvironment[] = {nullptr};
  environ = emptyEnvironment;
  free(pathSetting);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

void answer(int channel, KeeperAnswerKind kind, int error, pid_t pid, int status, bool statusKnown) {
  KeeperAnswer reply{kind, error, static_cast<std::int32_t>(pid), status, statusKnown ? 1 : 0};
  const char* bytes = reinterpret_cast<const char*>(&reply);
  std::size_t left = sizeof reply;
  while (left > 0) {
    const ssize_t sent = send(channel, bytes, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes += sent;
    left -= static_cast<std::size_t>(sent);
  }
}

// Whether the analyser has ended (not reaped yet).
bool hasEnded(pid_t analyser) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(analyser), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

// Reaps the children that have ended, but the analyser.
void reapOthers(pid_t analyser) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0 || info.si_pid == analyser) return;
    waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// Closes the run's descriptors but keep (-1: all).
void closeDescriptors(Run* run, int keep) {
  for (int i = 0; i < run->descriptorCount; ++i) {
    if (i != keep) close(run->descriptors[i]);
  }
  run->descriptorCount = 0;
}

void freeStrings(Run* run) {
  free(run->strings);
  free(run->words);
  free(run->environment);
  free(run->ownFiles);
  run->strings = nullptr;
  run->words = nullptr;
  run->environment = nullptr;
  run->ownFiles = nullptr;
}

// Whether this process has no child left, ended or not.
bool childless() {
  for (;;) {
    if (waitpid(-1, nullptr, WNOHANG) == -1) return errno == ECHILD;
    if (errno != EINTR) return false;
  }
}

// One run, in a run keeper: it is the analyser's parent and its descendants'
// subreaper. Whether it ended with no process left below it, so that it may
// keep another run.
bool keepRun(int channel, int signals, int notes, bool fewWait) {
  Run run{};
  const bool read = readRequest(channel, &run);
  pid_t analyser = 0;
  const bool ownGroup = (run.request.flags & KEEP_OWN_GROUP) != 0;
  const int error = read ? startAnalyser(run, ownGroup, &analyser) : EPROTO;
  const std::uint32_t flags = run.request.flags;
  // The folder stays open while the run's own files may need removing.
  const int folder = read && (flags & KEEP_OWN_FILES) != 0 && (flags & KEEP_FOLDER) != 0 ? run.descriptors[3] : -1;
  closeDescriptors(&run, folder >= 0 ? 3 : -1);
  answer(channel, KEEPER_STARTED, error, analyser, 0, false);
  // Then, where too few wait, the keeper makes another.
  const char taken = KEEPER_RUN;
  if (fewWait) send(notes, &taken, 1, MSG_NOSIGNAL);
  if (error != 0) {
    close(channel);
    if (folder >= 0) close(folder);
    freeStrings(&run);
    return childless();
  }
  bool endNow = false;
  bool hostGone = false;
  for (;;) {
    pollfd ready[2] = {{channel, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;
    if (ready[1].revents != 0) drainSignals(signals);
    if (hasEnded(analyser)) break;
    reapOthers(analyser);
    if (ready[0].revents != 0) {
      char word = 0;
      const ssize_t got = recv(channel, &word, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The host asks for the end, or is gone.
      endNow = true;
      hostGone = got <= 0;
      break;
    }
  }
  const bool endLeftovers = (flags & KEEP_END_LEFTOVERS) != 0;
  if (endNow) endTreeWithoutSubreaper(analyser);
  // Its group goes first, while the analyser's unreaped number still holds it.
  if (ownGroup && (endNow || endLeftovers)) kill(-analyser, SIGKILL);
  int status = 0;
  bool reaped = false;
  if (endNow) {
    kill(analyser, SIGKILL);
    endEverything(signals, analyser, &status, &reaped);
  } else {
    reaped = waitpid(analyser, &status, 0) == analyser;
    // What it left behind ends now, or goes up to the host's keeper, which
    // ends it with the host.
    if (endLeftovers && !childless()) endEverything(signals, 0, nullptr, nullptr);
  }
  // A host that went as the analyser ended is gone too (a host that lives
  // closes the channel only after the answer that comes below).
  if (!hostGone) {
    pollfd ready{channel, POLLIN, 0};
    char word = 0;
    hostGone = poll(&ready, 1, 0) > 0 && recv(channel, &word, 1, MSG_DONTWAIT) == 0;
  }
  // A host that is gone leaves no text behind: the run's files go.
  if (hostGone) removeOwnFiles(run, folder);
  if (folder >= 0) close(folder);
  freeStrings(&run);
  answer(channel, KEEPER_ENDED, 0, analyser, status, reaped && !endNow);
  close(channel);
  drainSignals(signals);
  return childless();
}

// One control message: its first byte (0 at the host's end, -1 when there
// is none yet) and, in text, the rest; *channel the descriptor that came with
// it, or -1.
int receiveControl(char* text, std::size_t capacity, int* channel, bool wait) {
  *channel = -1;
  char space[CMSG_SPACE(sizeof(int))];
  iovec part{text, capacity - 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  ssize_t got;
  do {
    got = recvmsg(CONTROL, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      memcpy(channel, CMSG_DATA(header), sizeof *channel);
    }
  }
  if (got < 0) return errno == EAGAIN ? -1 : 0;
  text[got] = '\0';
  return got == 0 ? 0 : text[0];
}

// How many run keepers wait for a run at least (the keeper makes more when
// fewer do), and at most (one whose run is done waits again only while
// fewer do): a run keeper serves run after run, and a start does not wait
// for a fork.
constexpr int WAITING_KEEPERS = 2;
constexpr int MOST_WAITING_KEEPERS = 8;

// A run keeper made ahead of its run: it waits on the control socket with
// the others (each message goes to one), takes the first run that comes,
// tells the keeper on notes that it has if too few wait now, and keeps it;
// then, with nothing left below it and not too many waiting, it waits
// again. waiting, shared by all, counts those that wait.
[[noreturn]] void awaitRun(int notes, int* waiting) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const int signals = childSignals();
  if (signals < 0) {
    __atomic_fetch_sub(waiting, 1, __ATOMIC_SEQ_CST);
    _exit(0);
  }
  for (;;) {
    char text[4097];
    int channel = -1;
    const int kind = receiveControl(text, sizeof text, &channel, true);
    if (kind == 0) _exit(0);  // the host is gone
    if (kind == KEEPER_RUN && channel >= 0) {
      const bool fewWait = __atomic_sub_fetch(waiting, 1, __ATOMIC_SEQ_CST) < WAITING_KEEPERS;
      const bool free = keepRun(channel, signals, notes, fewWait);
      if (chdir("/") != 0 || !free) _exit(0);
      int now = __atomic_load_n(waiting, __ATOMIC_SEQ_CST);
      do {
        if (now >= MOST_WAITING_KEEPERS) _exit(0);
      } while (!__atomic_compare_exchange_n(waiting, &now, now + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
      continue;
    }
    if (channel >= 0) close(channel);
  }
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
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // No analyser gets the control socket: each run keeper keeps it to wait
  // again.
  if (fcntl(CONTROL, F_SETFD, FD_CLOEXEC) != 0) return 1;
  const int signals = childSignals();
  int notes[2];
  if (signals < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, notes) != 0) return 1;
  void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  int* waiting = static_cast<int*>(shared);
  // The host's first word: its end of the folder socket.
  int folderNotes = -1;
  {
    char text[16];
    if (receiveControl(text, sizeof text, &folderNotes, true) != KEEPER_FOLDERS && folderNotes >= 0) {
      close(folderNotes);
      folderNotes = -1;
    }
  }
  Folders folders;
  Keepers keepers;
  for (;;) {
    // The run keepers are made here, off the path of a start.
    bool forkFailed = false;
    while (__atomic_load_n(waiting, __ATOMIC_SEQ_CST) < WAITING_KEEPERS) {
      __atomic_fetch_add(waiting, 1, __ATOMIC_SEQ_CST);
      const pid_t keeper = fork();
      if (keeper == 0) {
        close(signals);
        close(notes[0]);
        awaitRun(notes[1], waiting);
      }
      if (keeper < 0) {
        __atomic_fetch_sub(waiting, 1, __ATOMIC_SEQ_CST);
        forkFailed = true;
        break;
      }
      addKeeper(&keepers, keeper);
    }
    // The control socket is the waiting keepers' to read: only its end is
    // looked for here.
    pollfd ready[4] = {{CONTROL, 0, 0}, {signals, POLLIN, 0}, {notes[0], POLLIN, 0}, {folderNotes, POLLIN, 0}};
    if (poll(ready, 4, forkFailed ? 100 : -1) < 0) continue;
    if (ready[1].revents != 0) {
      drainSignals(signals);
      for (pid_t reaped; (reaped = waitpid(-1, nullptr, WNOHANG)) > 0;) forgetKeeper(&keepers, reaped);
    }
    if ((ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;  // the host is gone
    if (ready[2].revents != 0) {
      char note[16];
      while (recv(notes[0], note, sizeof note, MSG_DONTWAIT) > 0) {
      }
    }
    if (ready[3].revents != 0) readFolderNotes(&folderNotes, &folders);
  }
  // Every note that the host sent before its end is read.
  readFolderNotes(&folderNotes, &folders);
  // The host is gone. What earlier runs left behind ends at once; the run
  // keepers see the end too, and end their runs and remove their files, for
  // a second at most; then what is left below ends here.
  for (int rounds = 0; rounds < 50; ++rounds) {
    killChildren(&keepers);
    if (keepers.count == 0) break;
    pollfd ready{signals, POLLIN, 0};
    poll(&ready, 1, 20);
    drainSignals(signals);
    for (pid_t reaped; (reaped = waitpid(-1, nullptr, WNOHANG)) > 0;) forgetKeeper(&keepers, reaped);
  }
  endEverything(signals, 0, nullptr, nullptr);
  for (int i = 0; i < folders.count; ++i) removeFolder(folders.names[i]);
  return 0;
}
