// One analysis run: the text written between the input file's markers, a
// chunk at a time, the analyser started and waited for; the time limit and
// the exit status.
#ifndef QUENDRIX_ANALYSIS_RUN_H
#define QUENDRIX_ANALYSIS_RUN_H

#include <cstdint>

#include "analysis_state.h"

// The text of a run, as the cycle takes it: length units, of which fetch
// puts units [from, from + count) into into as one byte each (false when
// they cannot be had: the run then fails with RUN_TEXT_FAILED). The
// caller's side says what a unit is: a Java string's UTF-16 code unit
// narrowed to its low byte, or a byte of text already encoded. As a whole
// file, the bytes hold the markers and line ends too (a charset whose markers
// are not their ASCII bytes) and are written as they are.
struct TextSource {
  std::int32_t length;
  bool wholeFile;
  bool (*fetch)(void* context, std::int32_t from, std::int32_t count, char* into);
  void* context;
};

// With consoleLines: the next bytes that the run's analyser wrote to its
// standard output (0) or error (1), read into into (at most capacity):
// their count, 0 where there are none (yet, or no console file), -1 where
// it cannot be read. Safe from one other thread while the run goes, until
// closeRunConsoles.
long readRunConsole(AnalysisState* state, int which, char* into, std::size_t capacity);
// Closes the run's console files (a run's preparation closes any left);
// no read may run meanwhile.
void closeRunConsoles(AnalysisState* state);

// The buffers of a run (the input's chunk, the output's read-ahead), made
// when a run takes its turn rather than with the state, so that a state
// that does not run costs little: false, holding none, when there is no
// memory for them. Held until releaseRunBuffers.
bool holdRunBuffers(AnalysisState* state);
// Frees them; the state has no run in progress and no output open.
void releaseRunBuffers(AnalysisState* state);

// Puts the opening marker (unless the text is the whole file) and the text's first chunk into
// buffer, before anything else is touched: false, with buffer's state of no
// account, when that chunk cannot be had.
bool startText(const TextSource& text, InputBuffer* buffer);

// How a run ended; the state's outcome.error holds the system's error where
// there is one.
enum RunOutcome {
  RUN_DONE,           // the analyser ran to its end
  RUN_READY,          // the steps so far went through, and the run goes on
  RUN_BUSY,           // another process (or instance) holds the input file
  RUN_NO_INPUT,       // the command line names no input file
  RUN_COMMAND_LINE_TOO_LONG,  // trelk.ini's first line was too long: nothing touched
  RUN_LOCK_FAILED,    // what the lock is taken on cannot be opened
  RUN_LOCK_ERROR,     // the lock fails otherwise
  RUN_INPUT_FAILED,   // the input file cannot be written
  RUN_OUTPUT_REFUSED, // the output file is a link that may not be followed
  RUN_ERROR_FILE_REFUSED,  // the same for the error file
  RUN_TEXT_FAILED,    // the text cannot be had (the caller's side says why)
  RUN_START_FAILED,   // the analyser cannot be started
  RUN_TIME_LIMIT,     // stopped at the time limit
  RUN_CANCELLED,      // stopped through the state's watch
  RUN_INTERRUPTED,    // ended because the caller's stop check asked for it
  RUN_CONSOLE_FAILED, // a console file cannot be made
  RUN_WRITE_INTERRUPTED,  // the same while the input file was written: no analyser started
  RUN_WRITE_CANCELLED,    // stopped through the state's watch then
  RUN_WAIT_FAILED,    // the analyser started, but the wait for its end failed: it was ended
};

// Forgets the earlier output (its stream closed, its lock released),
// derives the paths, takes the work files' lock, removes an earlier output,
// writes the input file, starts the analyser and waits for its end. The
// analyser starts in the state's folder, holding the lock too (so that the
// guard lasts while it runs, whatever becomes of this process); with a
// watch, in a process group (job) of its own, so that it can be stopped with
// all it started. A file system that takes no locks runs without the guard.
// stopCheck (if any) is asked while the input file is written, and with a
// watch while the analyser runs, and ends the run as a stop does; a stop
// through the watch ends the writing too. A text stopped while it is
// written leaves no input file.
// The text must have been started (startText) into the state's input.
RunOutcome runAnalysis(AnalysisState* state, const TextSource& text, const StopCheck& stopCheck = StopCheck{});

// runAnalysis in two steps, for a caller that waits for the analyser's end
// itself: beginAnalysis does all up to the start, which returns at once
// (RUN_READY once the analyser runs as run number run, started filled; any
// other outcome is the run's, and ends it), endAnalysis the rest, once the
// analyser has ended. The time limit is the caller's to keep
// (endStartedProcess), and a watch is needed; stopCheck is asked only
// while the input file is written.
RunOutcome beginAnalysis(AnalysisState* state, const TextSource& text, std::uint64_t run,
                         StartedProcess* started, const StopCheck& stopCheck = StopCheck{});
// waitError: the error of the caller's wait for the end, if it failed.
RunOutcome endAnalysis(AnalysisState* state, StartedProcess* started, int waitError = 0);

// 0, or -1 for a negative limit, which changes nothing.
int setAnalysisTimeLimit(AnalysisState* state, int milliseconds);
// The last run's exit status, or -1 when none is known.
int getAnalysisExitStatus(const AnalysisState* state);

// At the process's end: stops the analyser of every run in progress, with
// all it started, and removes its output and error files, as the time limit
// does.
void endRunsInProgress();

#endif
