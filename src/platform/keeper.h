// The host's side of the keeper (keeper_protocol.h): starting it, from the
// copy of its program that the library carries, anew whenever it has gone,
// and starting, ending and finishing runs through it. Linux only; where no
// keeper can run (no memory file and no file beside the library to run it
// from, no /proc), starts are the host's own and nothing ends them after the
// host's death. Knows nothing of the analysis.
#ifndef QUENDRIX_KEEPER_H
#define QUENDRIX_KEEPER_H

#include <sys/types.h>

#include <cstddef>

#include "process.h"

// How long a start waits for the keeper's answer at most, in milliseconds:
// a keeper that is stopped or starved longer fails the start.
constexpr int KEEPER_ANSWER_LIMIT = 30000;

// How long the end of a run that the host asked for is waited for, in
// milliseconds: then the run is given up (the keeper ends its tree when it
// runs again).
constexpr int KEEPER_END_GRACE = 1000;

// Whether starts go through the keeper; the call starts it where it is not
// running (or has gone). False with *error 0 where no keeper can run here,
// else with the error of a start that failed for now (descriptors,
// processes or memory exhausted), which the next call tries again.
bool keeperInUse(int* error = nullptr);

// What ends a start while it waits for the keeper: a check asked every
// STOP_CHECK_MILLISECONDS, and a deadline (monotonic milliseconds, -1: none).
struct KeptStop {
  bool (*wanted)(void* context) = nullptr;
  void* context = nullptr;
  long long deadline = -1;
};

// Why starts do not go through the keeper, where no keeper can run here
// (the keeper started if need be, as keeperInUse does): 0 where they do, or
// where its start failed only for now; else the error that kept it from
// starting (ENOSYS where it is not to be used), with the parts of its start
// that failed, in words, in step (of capacity bytes; the last part's error
// is the one returned).
int keeperAbsence(char* step, std::size_t capacity);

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
  KeptStop stop;
};

// Starts the program through the keeper: 0 with *child and *channel (the
// run's channel, close-on-exec, readable once the run has ended), 0 with
// no child where stop ended the start first (its analyser, if the keeper
// starts it, is ended), or the error of the start (the keeper's, or
// KEEPER_NO_ANSWER when it gave no answer in time).
int startKept(const KeptStart& start, pid_t* child, int* channel);

// Has the keeper end the run's program with all it started. Never waits:
// the run's end is waited for KEEPER_END_GRACE at most from now on.
void endKept(int channel);

// Whether the run has ended (or is given up), without waiting.
bool keptEnded(int channel);

// Once the run has ended, or its end was asked for: waits for the keeper's
// answer (KEEPER_END_GRACE at most after the asking), fills end's status
// where the answer gives it, and closes the channel. 0, or KEEPER_GONE
// where the keeper went before the analyser's end was seen.
int finishKept(int channel, ProcessEnd* end);

// For the waits: when the end asked for on channel is given up (monotonic
// milliseconds), or -1 where none was asked; and the giving up of every end
// due by now (its channel is made readable): when the next is due, or -1.
long long keptGiveUpTime(int channel);
long long giveUpDueEnds();
// A descriptor that becomes readable when an end is asked for (read it
// empty before giveUpDueEnds), for a waiter that waits on many: -1 where
// there is none.
int keptEndsAsked();

#endif
