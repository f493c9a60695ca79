// What the POSIX start sets up for the child, apart from the start itself:
// offered so that the attributes can be checked as they are built.
#ifndef QUENDRIX_PROCESS_POSIX_H
#define QUENDRIX_PROCESS_POSIX_H

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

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
