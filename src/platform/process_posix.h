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

// Starts the program as runProcess describes, through the keeper where it
// runs; with a watch, publishes it there as run number run, the lock of the
// watch held only for the check before the start and the publishing after
// it, never across the start. 0 with *child (0 when a stop came first and
// nothing started: then end->cancelled) and, for a start through the
// keeper, *channel (else -1), or the cause.
int spawnUnderWatch(char* commandLine, const ProcessOptions& options, std::uint64_t run, pid_t* child,
                    int* channel, ProcessEnd* end);

// Kills the child's process group, which it leads, or the child alone when
// the group is not there yet (a C library that forks sets it up in the
// child, after the start has returned). Only for the host's own children.
void killFamily(pid_t child);

// Ends a started program with all it started: through its keeper's channel
// where it has one, else as killFamily.
void endFamily(pid_t child, int channel);

// Fills attributes (initialised by the caller) for a start: an empty signal
// mask, every resettable signal back to its default, with ownGroup a process
// group of its own that the child leads, and the flags that ask for these.
// 0, or the error that stopped it.
int prepareSpawnAttributes(posix_spawnattr_t* attributes, bool ownGroup);

// Starts the keeper from the program in image (an open file), in a process
// group of its own, with no environment, the null device as its standard
// descriptors, control as its descriptor 3 and no other. It is not waited
// for. 0, or the error that stopped the start.
int spawnKeeper(int image, int control, pid_t* child);

#endif
