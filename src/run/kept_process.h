// A kept analyser process: an instance's analyser (its words, folder,
// environment and watch) started once and kept running, its standard input
// and output pipes of the host's that never block, its standard error a
// nameless file of its own (or the instance's error file) whose new bytes
// each text takes. Started through the same start as every run (the keeper
// where it runs), so that whatever ends an instance's runs ends it too.
#ifndef QUENDRIX_KEPT_PROCESS_H
#define QUENDRIX_KEPT_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "process.h"
#include "process_pipes.h"
#include "run_slot.h"

struct KeptProcess {
  RunSlot* instance;      // whose settings and watch it runs under
  std::uint64_t run;      // its run number under the watch
  StartedProcess started;
  ProcessPipes pipes;
  std::FILE* errors;      // its standard error, or null where it goes to the instance's file
  long long errorsRead;   // how far errors has been read
  bool finished;          // reaped: end holds how it ended
  ProcessEnd end;
};

// Starts the instance's analyser as a kept process, run number run under
// its watch: 0 with *made, or the cause (the system's error,
// PROCESS_NO_PROGRAM, or ECANCELED where the instance was stopped first).
int startKeptProcess(RunSlot* instance, std::uint64_t run, KeptProcess** made);
// Ends the process with all it started, if it runs still; never waits.
// Safe from any thread while the process exists.
void endKeptProcess(KeptProcess* kept);
// Whether the process has ended, without waiting.
bool keptProcessEnded(const KeptProcess* kept);
// Reaps the process once it has ended (waiting for that end), once: its
// exit status, or -1 where none is known (ended by the library, reaped
// unseen).
int finishKeptProcess(KeptProcess* kept);
// Ends, reaps and frees the process; null does nothing.
void freeKeptProcess(KeptProcess* kept);

// The pipes' calls, as process_pipes.h gives them, on the process's pipes.
long writeKeptProcess(KeptProcess* kept, const char* bytes, std::size_t count);
long readKeptProcess(KeptProcess* kept, char* into, std::size_t capacity);
// Waits up to milliseconds for the output, the input (where writing) or
// the process's end: the PIPE_ and PROGRAM_ bits of what is ready, or -1
// when the wait failed.
int awaitKeptProcess(const KeptProcess* kept, bool writing, int milliseconds);
// What the process has written on its standard error since the last call,
// its first capacity bytes (the rest passed over): their count.
long keptProcessErrors(KeptProcess* kept, char* into, std::size_t capacity);

#endif
