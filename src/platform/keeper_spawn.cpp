// The keeper's start of an analyser (see keeper_protocol.h): a child of
// this process's one thread that shares its memory until its exec (clone
// with CLONE_VM and CLONE_VFORK, as posix_spawn makes one), so that the
// start costs the same whatever the keeper holds, and that can do what
// posix_spawn cannot: ask for SIGKILL at its parent's death
// (PR_SET_PDEATHSIG) before its exec. The thread that starts it is the
// keeper's only one, so its parent's death is the keeper's.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keeper_parts.h"
#include "keeper_signals.h"
#include "socket_messages.h"

namespace {

// What the child does, and where it leaves the error of a start that
// failed (the memory is the keeper's, which waits meanwhile).
struct StartPlan {
  const Run* run;
  pid_t keeper;
  char* candidate;  // room for the longest name that the search makes
  int error;
  int errorPipe;    // where a child that has memory of its own writes its error, or -1
};

// Runs name in the way posix_spawnp and execvp look for a program: a name
// with a slash as it is, any other one along PATH (an empty entry: the
// current folder). Returns the error only.
int execSearched(const char* name, char* const* words, char* const* environment, const char* path,
                 char* candidate) {
  if (strchr(name, '/') != nullptr) {
    execve(name, words, environment);
    return errno;
  }
  if (path == nullptr) path = "/bin:/usr/bin";
  const std::size_t nameLength = strlen(name);
  bool refused = false;
  for (const char* entry = path;;) {
    const char* entryEnd = strchr(entry, ':');
    const std::size_t length = entryEnd != nullptr ? static_cast<std::size_t>(entryEnd - entry) : strlen(entry);
    std::size_t at = 0;
    if (length > 0) {
      memcpy(candidate, entry, length);
      candidate[length] = '/';
      at = length + 1;
    }
    memcpy(candidate + at, name, nameLength + 1);
    execve(candidate, words, environment);
    switch (errno) {
      case EACCES:
        refused = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
    }
    if (entryEnd == nullptr) break;
    entry = entryEnd + 1;
  }
  return refused ? EACCES : ENOENT;
}

// Puts a new file for the console's output or error at standard: 0, or the error.
int openAt(const char* name, bool appends, int standard) {
  const int file = open(name, consoleFileFlags(appends), 0666);
  if (file < 0) return errno;
  if (file == standard) return 0;
  const int moved = dup2(file, standard);
  const int error = moved < 0 ? errno : 0;
  close(file);
  return error;
}

// The child, until its exec: only system calls, and no memory but its
// stack and the plan's error is written.
int startChild(void* argument) {
  StartPlan* plan = static_cast<StartPlan*>(argument);
  const Run& run = *plan->run;
  const std::uint32_t flags = run.request.flags;
  // It dies with the keeper; a keeper that died before this could ask has
  // left it to another parent already.
  int error = prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 ? 0 : errno;
  if (error == 0 && getppid() != plan->keeper) error = ESRCH;
  const bool ownGroup = (flags & KEEP_OWN_GROUP) != 0;
  if (error == 0 && setpgid(0, ownGroup ? 0 : run.request.group) != 0) {
    // A group that cannot be joined (the host moved to another session)
    // gives way to one of its own.
    error = errno == EPERM && !ownGroup && setpgid(0, 0) == 0 ? 0 : errno;
  }
  for (int standard = 0; error == 0 && standard < 3; ++standard) {
    if (dup2(run.descriptors[standard], standard) < 0) error = errno;
  }
  int at = 3;
  if (error == 0 && (flags & KEEP_FOLDER) != 0 && fchdir(run.descriptors[at++]) != 0) error = errno;
  if (error == 0 && (flags & KEEP_INHERITED) != 0 && dup2(run.descriptors[at], 3) < 0) error = errno;
  if (error == 0 && run.outputTo != nullptr) error = openAt(run.outputTo, (flags & KEEP_OUTPUT_APPENDS) != 0, 1);
  if (error == 0 && run.errorTo != nullptr) error = openAt(run.errorTo, (flags & KEEP_ERROR_APPENDS) != 0, 2);
  // What the keeper ignores goes back to its default; nothing is caught
  // here, and every other descriptor of the keeper's is close-on-exec.
  for (int i = 0; error == 0 && i < KEEPER_IGNORED_COUNT; ++i) {
    if (signal(KEEPER_IGNORED[i], SIG_DFL) == SIG_ERR) error = errno;
  }
  sigset_t none;
  sigemptyset(&none);
  if (error == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) != 0) error = errno;
  if (error == 0) error = execSearched(run.words[0], run.words, run.environment, run.path, plan->candidate);
  plan->error = error;
  if (plan->errorPipe >= 0) {
    while (write(plan->errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
  }
  _exit(127);
}

// Whether a child of clone with CLONE_VM shares the keeper's memory, as
// under the kernel it does; qemu-user makes a fork of it, whose child's
// error is then told through a pipe. Asked once, with a child that only
// says so.
int sharesMemory = -1;

int sayShared(void* argument) {
  *static_cast<int*>(argument) = 1;
  _exit(0);
}

// The child's stack, the keeper's alone: the keeper waits while it is used
// (or, where the child is a fork, the child has a copy of its own).
alignas(64) char childStack[64 * 1024];

}  // namespace

int startAnalyser(const Run& run, pid_t keeper, pid_t* child) {
  *child = 0;
  if (sharesMemory < 0) {
    int shared = 0;
    const pid_t probe = clone(sayShared, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    if (probe < 0) return errno;
    while (waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
    }
    sharesMemory = shared;
  }
  int errorPipe[2] = {-1, -1};
  if (sharesMemory == 0 && pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  const std::size_t pathLength = run.path != nullptr ? strlen(run.path) : 16;
  char* candidate = static_cast<char*>(malloc(pathLength + strlen(run.words[0]) + 2));
  if (candidate == nullptr) {
    for (const int end : errorPipe) {
      if (end >= 0) close(end);
    }
    return ENOMEM;
  }
  StartPlan plan{&run, keeper, candidate, 0, errorPipe[1]};
  const pid_t started = clone(startChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int error = started < 0 ? errno : plan.error;
  if (errorPipe[0] >= 0) {
    // The pipe's end that the child holds goes at its exec, or brings its error.
    close(errorPipe[1]);
    int told = 0;
    ssize_t got;
    do {
      got = started > 0 ? read(errorPipe[0], &told, sizeof told) : 0;
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof told)) error = told;
    close(errorPipe[0]);
  }
  free(candidate);
  if (started < 0) return error;
  // A child that failed has ended; it is reaped with the others.
  if (error != 0) return error;
  *child = started;
  return 0;
}
