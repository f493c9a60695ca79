// One analysis run: the Java text narrowed and written between the input
// file's markers, the analyser started and waited for; the time limit and
// the exit status.
#ifndef QUENDRIX_ANALYSIS_RUN_H
#define QUENDRIX_ANALYSIS_RUN_H

#include <jni.h>

#include "analysis_state.h"

// Where the narrowing of a Java text stands: the text is narrowed a chunk
// at a time into a NarrowingBuffer by the string's own getBytes(int, int,
// byte[], int), which keeps the low byte of each code unit, through a Java
// array of the chunk's size.
// A text given as bytes (an instance's, encoded by the Java side) is taken
// from its array as it is; framed, the bytes hold the markers and line ends
// too (a charset whose markers are not their ASCII bytes) and are written
// as they are, the file not as a text stream.
struct TextCursor {
  JNIEnv* env;
  jstring string;      // the text, or null when it comes as bytes
  jbyteArray bytes;    // the text's bytes, or null when it comes as a string
  jsize length;        // in UTF-16 code units, or bytes
  jmethodID getBytes;  // String.getBytes(int, int, byte[], int)
  jbyteArray chunk;    // a local reference, or null for an empty text
  bool framed;         // the bytes are the whole input file
};

// Sets up cursor over a text that comes as bytes and puts the opening
// marker (unless framed) and the first chunk into buffer. False, with the
// virtual machine's exception pending and nothing else touched, when any of
// it cannot be had.
bool startBytes(JNIEnv* env, jbyteArray bytes, bool framed, TextCursor* cursor, NarrowingBuffer* buffer);

// How a run ended; the state's runError holds the system's error where
// there is one.
enum RunOutcome {
  RUN_DONE,           // the analyser ran to its end
  RUN_BUSY,           // another process (or instance) holds the input file
  RUN_NO_INPUT,       // the command line names no input file
  RUN_COMMAND_LINE_TOO_LONG,  // trelk.ini's first line was too long: nothing touched
  RUN_LOCK_FAILED,    // what the lock is taken on cannot be opened
  RUN_LOCK_ERROR,     // the lock fails otherwise
  RUN_INPUT_FAILED,   // the input file cannot be written
  RUN_OUTPUT_REFUSED, // the output file is a link that may not be followed
  RUN_ERROR_FILE_REFUSED,  // the same for the error file
  RUN_TEXT_FAILED,    // the text cannot be had (the VM's exception pending)
  RUN_START_FAILED,   // the analyser cannot be started
  RUN_TIME_LIMIT,     // stopped at the time limit
  RUN_CANCELLED,      // stopped through the state's watch
  RUN_INTERRUPTED,    // ended because the caller's stop check asked for it
};

// Forgets the earlier output (its stream closed, its lock released),
// derives the paths, takes the work files' lock, removes an earlier output,
// writes the input file, starts the analyser and waits for its end. The
// analyser starts in the state's folder, holding the lock too (so that the
// guard lasts while it runs, whatever becomes of this process); with a
// watch, in a process group (job) of its own, so that it can be stopped with
// all it started. A file system that takes no locks runs without the guard.
// With a watch, stopCheck (if any) is asked while the analyser runs, and
// ends it as a stop does.
RunOutcome runAnalysis(AnalysisState* state, const TextCursor& cursor, const StopCheck& stopCheck = StopCheck{});

// runAnalysis in two steps, for a caller that waits for the analyser's end
// itself: beginAnalysis does all up to the start, which returns at once
// (RUN_DONE once the analyser runs as run number run, started filled; any
// other outcome is the run's, and ends it), endAnalysis the rest, once the
// analyser has ended. The time limit is the caller's to keep
// (endStartedProcess), and a watch is needed.
RunOutcome beginAnalysis(AnalysisState* state, const TextCursor& cursor, std::uint64_t run,
                         StartedProcess* started);
RunOutcome endAnalysis(AnalysisState* state, StartedProcess* started);

// makeAnalysis's work, with the state's lock held: 1 or 0, and the
// static API's messages on standard output.
jint makeAnalysis(AnalysisState* state, JNIEnv* env, jstring text);
// 0, or -1 for a negative limit, which changes nothing.
int setAnalysisTimeLimit(AnalysisState* state, int milliseconds);
// The last run's exit status, or -1 when none is known.
int getAnalysisExitStatus(const AnalysisState* state);

// At the process's end: stops the analyser of every run in progress, with
// all it started, and removes its output and error files, as the time limit
// does.
void endRunsInProgress();

#endif
