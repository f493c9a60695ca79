// The table of the optional functions, looked up with dlsym and a probe of
// pidfd_open, once per process.
#include "system_functions.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "glibc_floor.h"

namespace {

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

// Called through syscall, so that no newer C library is needed.
int pidfdOpen(pid_t child) {
#ifdef __linux__
  return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
  (void)child;
  return -1;
#endif
}

int noPidDescriptor(pid_t) { return -1; }

using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);
using AddFchdir = int (*)(posix_spawn_file_actions_t*, int);

SystemFunctions lookedUp{};
// 0: not looked up, 1: being looked up, 2: there. Atomics rather than a
// function-local static, whose guard would be libstdc++'s
// __cxa_guard_acquire, which the library must not need.
std::atomic<int> lookUpState{0};
std::atomic<const SystemFunctions*> replacement{nullptr};

void lookUp() {
  SystemFunctions found{};
  found.addCloseFrom = reinterpret_cast<AddCloseFrom>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  found.addFchdir = reinterpret_cast<AddFchdir>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addfchdir_np"));
  // The probe: a descriptor of this process itself.
  const int probe = pidfdOpen(getpid());
  found.openPidDescriptor = probe >= 0 ? pidfdOpen : noPidDescriptor;
  // A kernel that waits through pid descriptors (Linux 5.4) finds that
  // this process is no child of its own; an older one knows no such wait.
  if (probe >= 0) {
    siginfo_t info{};
    found.pidDescriptorStarts = waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(probe), &info,
                                       WEXITED | WNOHANG) == -1 &&
                                errno == ECHILD;
    close(probe);
  }
  found.descriptorListing = "/proc/self/fd";
  found.keeper = true;
  lookedUp = found;
}

}  // namespace

const SystemFunctions& lookedUpSystemFunctions() {
  if (lookUpState.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (lookUpState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      lookUp();
      lookUpState.store(2, std::memory_order_release);
    } else {
      // Another thread looks them up: a few system calls.
      while (lookUpState.load(std::memory_order_acquire) != 2) sched_yield();
    }
  }
  return lookedUp;
}

const SystemFunctions& systemFunctions() {
  const SystemFunctions* replaced = replacement.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : lookedUpSystemFunctions();
}

void replaceSystemFunctions(const SystemFunctions* table) { replacement.store(table, std::memory_order_release); }
