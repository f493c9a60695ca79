// What ends the analysers when the host itself is killed (SIGKILL, a crash,
// the OOM killer), which no code of the host's can see: a small process of
// the library's own, made once, that learns of every start and end, and
// that kills what is still running once the host is gone. The host's end of
// their channel closes with the host, however the host ends. POSIX systems
// only; on Windows each analyser's job object ends it with the host. Knows
// nothing of the analysis.
#ifndef QUENDRIX_HOST_WATCH_H
#define QUENDRIX_HOST_WATCH_H

#include <sys/types.h>

// Starts the watcher, once: called before a start, so that a host killed
// right after it finds its child noted. Where it cannot be started, nothing
// is watched.
void startHostWatch();

// Notes that child runs now, leading a process group of its own when
// ownGroup (then its whole group is killed with it).
void noteChildStarted(pid_t child, bool ownGroup);

// Forgets child; called before it is reaped, so that the watcher never kills
// a process number that the system has given to another.
void noteChildEnding(pid_t child);

#endif
