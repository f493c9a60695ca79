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
// nothing started: then end->cancelled), for a start through the keeper
// *channel (else -1), and for a start that took the child's pid descriptor
// itself *descriptor (else -1), or the cause.
int spawnUnderWatch(char* commandLine, const ProcessOptions& options, std::uint64_t run, pid_t* child,
                    int* channel, int* descriptor, ProcessEnd* end);

// Whether the host's own starts take their child's pid descriptor: the
// system has the way (systemFunctions().pidDescriptorStarts) and has not
// refused it at a start (an emulator may).
bool ownStartsTakeDescriptors();

// waitid's kind of id for a pid descriptor (P_PIDFD, Linux 5.4), which
// older C libraries do not name.
constexpr int P_PIDFD_TYPE = 3;

// Whether a child of this process that ends now is reaped by the kernel
// unseen: SIGCHLD ignored, or SA_NOCLDWAIT.
bool childrenReapedUnseen();

// Kills the child's process group, which it leads, or the child alone when
// the group is not there yet (a C library that forks sets it up in the
// child, after the start has returned). Only for the host's own children
// that it has not reaped, and only while the kernel would not reap them
// unseen, so that the number is the child's.
void killFamily(pid_t child);

// Ends a started program with all it started: through its keeper's channel
// where it has one; else through its pid descriptor, which signals nothing
// but the child and, where the kernel can name it by the child (Linux 6.9),
// its group, or else its group by number only while the child is unreaped
// and the kernel would not reap it unseen (the child too, where a filter
// refuses the signal through the descriptor); else as killFamily, under the
// same rule, and not at all where the number may have been given away.
void endFamily(pid_t child, int descriptor, int channel);

// A start of the host's own with its child's pid descriptor taken by the
// start itself.
struct DescriptorStart {
  char* const* words;        // the program's words, a null after the last
  char* const* environment;  // NAME=VALUE, a null after the last
  const char* path;          // PATH for a name without a slash, or null
  bool ownGroup;             // a process group that the child leads
  int folder;                // where it starts (an open folder), or -1
  int inherited;             // its descriptor 3, or -1
  const int* standard;       // 3: its standard descriptors, -1 for the host's own
  const ProcessConsole* console;  // files for its output and error, or null
};

// Starts it with what SpawnSettings would set up (signals, group, folder,
// descriptors) through clone3 or clone with CLONE_PIDFD, so that the
// descriptor is taken before anything can reap the child: 0 with *child and
// *descriptor (close-on-exec; -1 only where the kernel took the flag for
// none), or the error of the start or of the child's exec, with
// *unsupported where the system has no such start (ENOSYS, EINVAL, or
// EPERM from a filter that refuses clone3 and clone alike).
int startWithDescriptor(const DescriptorStart& start, pid_t* child, int* descriptor, bool* unsupported);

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
