// The keeper's end of trees (see keeper_protocol.h): it signals only its
// own children that it has not reaped, whose numbers nobody else can have
// then. Its analysers it knows from their starts; the orphans that come to
// it as a subreaper it learns from the kernel's list of its children
// (/proc/thread-self/children), read only where /proc is of its own pid
// namespace, never from a walk of /proc. Where there is no such list, no
// orphan is signalled: they are reported, not guessed at.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "keeper_parts.h"
#include "socket_messages.h"

namespace {

// The list, open for the keeper's life (read again from its start each
// time), or -1.
int childList = -1;

// The children killed here and not reaped yet, with when each was killed.
struct Killed {
  pid_t pid;
  long long at;
};
struct Doomed {
  Killed* pids = nullptr;
  int count = 0;
  int capacity = 0;
} doomed;

bool addDoomed(pid_t pid) {
  if (doomed.count == doomed.capacity) {
    const int capacity = doomed.capacity == 0 ? 64 : doomed.capacity * 2;
    void* grown = realloc(doomed.pids, static_cast<std::size_t>(capacity) * sizeof(Killed));
    if (grown == nullptr) return false;
    doomed.pids = static_cast<Killed*>(grown);
    doomed.capacity = capacity;
  }
  doomed.pids[doomed.count++] = Killed{pid, monotonicMilliseconds()};
  return true;
}

// Reads a small file of /proc whole: its length, or -1.
ssize_t readSmall(const char* name, char* text, std::size_t capacity) {
  const int file = open(name, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  const ssize_t got = read(file, text, capacity - 1);
  close(file);
  if (got >= 0) text[got] = '\0';
  return got;
}

// Whether /proc is of this process's own pid namespace: its status gives
// the process's numbers from the namespace of that /proc down to its own
// (NSpid), which is one number, this one, only where they are the same.
bool procIsOwn() {
  char text[2048];
  if (readSmall("/proc/thread-self/status", text, sizeof text) <= 0) return false;
  const char* line = strstr(text, "\nNSpid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const long first = strtol(line + 7, &end, 10);
  if (end == line + 7 || first != static_cast<long>(getpid())) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\n' || *end == '\0';
}

}  // namespace

bool openChildList() {
  if (!procIsOwn()) return false;
  childList = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  return childList >= 0;
}

int killListedChildren(bool (*keep)(pid_t child, void* context), void* context) {
  if (childList < 0) return -1;
  int killed = 0;
  char text[4096];
  long number = 0;
  bool inNumber = false;
  off_t at = 0;
  auto take = [&](pid_t child) {
    if (child <= 0 || isDoomed(child) || (keep != nullptr && keep(child, context))) return;
    // Its own child, unreaped: the number is still its own.
    kill(child, SIGKILL);
    if (addDoomed(child)) ++killed;
  };
  for (;;) {
    const ssize_t got = pread(childList, text, sizeof text, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return killed > 0 ? killed : -1;
    if (got == 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        number = number * 10 + (text[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        take(static_cast<pid_t>(number));
        number = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) take(static_cast<pid_t>(number));
  return killed;
}

bool isDoomed(pid_t pid) {
  for (int i = 0; i < doomed.count; ++i) {
    if (doomed.pids[i].pid == pid) return true;
  }
  return false;
}

void forgetDoomed(pid_t pid) {
  for (int i = 0; i < doomed.count; ++i) {
    if (doomed.pids[i].pid != pid) continue;
    doomed.pids[i] = doomed.pids[--doomed.count];
    return;
  }
}

int doomedCount(long long since) {
  int count = 0;
  for (int i = 0; i < doomed.count; ++i) count += doomed.pids[i].at >= since ? 1 : 0;
  return count;
}
