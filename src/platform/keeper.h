// The host's side of the keeper (keeper_protocol.h): starting it once, from
// the copy of its program that the library carries, and starting, ending and
// finishing runs through it. Linux only; where the keeper cannot be started
// (no memory file to run it from), starts are the host's own and nothing
// ends them after the host's death. Knows nothing of the analysis.
#ifndef QUENDRIX_KEEPER_H
#define QUENDRIX_KEEPER_H

#include <sys/types.h>

#include "process.h"

// How long a start waits for the keeper's answer at most, in milliseconds:
// a keeper that is stopped or starved longer fails the start.
constexpr int KEEPER_ANSWER_LIMIT = 30000;

// Whether starts go through the keeper; the first call starts it (and a
// later one starts it anew if it has gone).
bool keeperInUse();

// Why starts do not go through the keeper, where they do not (the keeper
// started if need be, as keeperInUse does): 0 where they do; else the error
// that kept it from starting (ENOSYS where it is not to be used), with
// *step the part of its start that failed, in words.
int keeperAbsence(const char** step);

struct KeptStart {
  char* const* words;        // the program's words, a null after the last
  char* const* environment;  // NAME=VALUE, a null after the last
  bool ownGroup;             // else the host's process group
  bool endLeftovers;         // at the program's end, end what it left behind
  int folder;                // where it starts (an open folder), or -1: the host's current one
  int inherited;             // its descriptor 3, or -1
  const ProcessConsole* console;  // files for its output and error, or null
  const char* const* ownFiles;    // 3 names in folder (or null, ""), removed if the host dies first
  std::FILE* const* streams;      // 3: its standard input, output and error, or null for the host's
};

// Starts the program through the keeper: 0 with *child and *channel (the
// run's channel, close-on-exec, readable once the run has ended), or the
// error of the start (the keeper's, or ETIMEDOUT when it gave no answer in
// time).
int startKept(const KeptStart& start, pid_t* child, int* channel);

// Has the run's keeper end the program with all it started. Never waits.
void endKept(int channel);

// Whether the run has ended, without waiting.
bool keptEnded(int channel);

// Waits for the run's end (after keptEnded, or after endKept, at once), fills
// end's status, and closes the channel. 0, or the error of a read that failed.
int finishKept(int channel, ProcessEnd* end);

#endif
