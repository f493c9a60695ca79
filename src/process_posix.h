// What the POSIX start sets up for the child, apart from the start itself:
// offered so that the attributes can be checked as they are built.
#ifndef QUENDRIX_PROCESS_POSIX_H
#define QUENDRIX_PROCESS_POSIX_H

#include <signal.h>
#include <spawn.h>

// Adds to set every signal that this process ignores at this moment, but
// SIGKILL, SIGSTOP and the signals that the C library reserves for itself.
// exec resets the caught ones by itself; an ignored one would stay ignored
// in the child unless the start resets it.
void addIgnoredSignals(sigset_t* set);

// Fills attributes (initialised by the caller) for a start: an empty signal
// mask, the ignored signals back to their default, and the flags that ask
// for both. 0, or the error that stopped it.
int prepareSpawnAttributes(posix_spawnattr_t* attributes);

#endif
