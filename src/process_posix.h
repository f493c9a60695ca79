// What the POSIX start sets up for the child, apart from the start itself:
// offered so that the attributes can be checked as they are built.
#ifndef QUENDRIX_PROCESS_POSIX_H
#define QUENDRIX_PROCESS_POSIX_H

#include <signal.h>
#include <spawn.h>

// Fills attributes (initialised by the caller) for a start: an empty signal
// mask, every resettable signal back to its default, with ownGroup a process
// group of its own that the child leads, and the flags that ask for these.
// 0, or the error that stopped it.
int prepareSpawnAttributes(posix_spawnattr_t* attributes, bool ownGroup);

#endif
