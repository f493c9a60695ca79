// The POSIX start's parts: what spawn_posix.cpp offers the waits of
// wait_posix.cpp, and what it sets up for the child, offered so that the
// attributes can be checked as they are built.
#ifndef QUENDRIX_PROCESS_POSIX_H
#define QUENDRIX_PROCESS_POSIX_H

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>

#include "process.h"

// Starts the program as runProcess describes; with a watch, publishes it
// there as run number run, the lock of the watch held only for the check
// before the start and the publishing after it, never across the start.
// 0 with *child (0 when a stop came first and nothing started: then
// end->cancelled), or the cause.
int spawnUnderWatch(char* commandLine, const ProcessOptions& options, std::uint64_t run, pid_t* child,
                    ProcessEnd* end);

// Kills the child's process group, which it leads, or the child alone when
// the group is not there yet (a C library that forks sets it up in the
// child, after the start has returned).
void killFamily(pid_t child);

// Fills attributes (initialised by the caller) for a start: an empty signal
// mask, every resettable signal back to its default, with ownGroup a process
// group of its own that the child leads, and the flags that ask for these.
// 0, or the error that stopped it.
int prepareSpawnAttributes(posix_spawnattr_t* attributes, bool ownGroup);

// Starts the program of words (an absolute path) as the library's own
// helper: in a process group of its own, with standardInput as its standard
// input, the host's standard output and error, and no other descriptor. It
// is not waited for. 0, or the error that stopped the start.
int spawnDetached(char* const words[], int standardInput, pid_t* child);

#endif
