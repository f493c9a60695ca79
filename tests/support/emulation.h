// Whether the tests run under a user-mode emulator (ctest says so through
// QUENDRIX_EMULATED). qemu-user runs a child's exec itself, so a program that
// cannot be started shows as a child that exits 127, not as posix_spawnp's
// error: the cases that need that error are skipped there.
#ifndef QUENDRIX_EMULATION_H
#define QUENDRIX_EMULATION_H

#include <cstdlib>

inline bool execFailuresAreReported() { return std::getenv("QUENDRIX_EMULATED") == nullptr; }

// qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on: there a process that
// leaves its parent's group and session is beyond any keeper's reach.
inline bool subreapersWork() { return std::getenv("QUENDRIX_EMULATED") == nullptr; }

#define SKIP_UNLESS_EXEC_FAILURES_ARE_REPORTED()                                   \
  if (!execFailuresAreReported())                                                  \
  GTEST_SKIP() << "under emulation a failed exec shows as exit 127, not as an error"

#endif
