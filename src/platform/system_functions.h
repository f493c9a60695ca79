// What the C library and the kernel may lack on the oldest systems the
// library loads on, looked up once at run time into one table, so that the
// library still loads where a function is missing and takes another way
// there. Tests replace the table, to take those other ways on any system.
// POSIX systems only. Knows nothing of the analysis.
#ifndef QUENDRIX_SYSTEM_FUNCTIONS_H
#define QUENDRIX_SYSTEM_FUNCTIONS_H

#include <spawn.h>
#include <sys/types.h>

struct SystemFunctions {
  // posix_spawn_file_actions_addclosefrom_np (glibc 2.34), or null: the
  // descriptors are then closed one by one.
  int (*addCloseFrom)(posix_spawn_file_actions_t* actions, int first);
  // posix_spawn_file_actions_addfchdir_np (glibc 2.29), or null: a start in
  // a folder then goes through the shell.
  int (*addFchdir)(posix_spawn_file_actions_t* actions, int folder);
  // A descriptor that becomes readable when child ends (pidfd_open, Linux
  // 5.3), or -1 where there is none: the waits then take short pauses, and
  // there is no one waiter.
  int (*openPidDescriptor)(pid_t child);
  // The folder that lists the process's open descriptors ("/proc/self/fd"),
  // or null where it is not to be read: they are then found by probing.
  const char* descriptorListing;
  // Whether the host's own starts take their child's pid descriptor at the
  // start itself (clone3 or clone with CLONE_PIDFD) and wait through it
  // (waitid's P_PIDFD): Linux 5.4. False: they start with posix_spawn, and
  // refuse to where the kernel reaps children unseen (SIGCHLD ignored),
  // since nothing would then keep a child's number its own.
  bool pidDescriptorStarts;
  // Whether starts go through the keeper (keeper.h) where it can be
  // started; false: the host starts every program itself.
  bool keeper;
};

// The table in force: the one looked up at the first call, or a test's.
const SystemFunctions& systemFunctions();

// The system's own table, as looked up, whatever is in force.
const SystemFunctions& lookedUpSystemFunctions();

// For tests: puts table (which must outlive its use) in force for every
// later call; null puts the looked-up one back. Not while a start runs.
void replaceSystemFunctions(const SystemFunctions* table);

#endif
