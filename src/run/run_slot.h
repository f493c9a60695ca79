// An instance's run slot, one of the runs at once of a Java Analyser (an
// "instance" below): an analysis state of its own, in a folder of its
// own, whose run is three calls (write and start; wait; reap and open the
// output), whose output is handed on as bytes, and whose failures come back as a reason and
// a message rather than on standard output. A run in progress can be
// stopped from another thread.
#ifndef QUENDRIX_RUN_SLOT_H
#define QUENDRIX_RUN_SLOT_H

#include <cstddef>
#include <cstdint>

#include "analysis_run.h"
#include "analysis_state.h"
#include "process.h"
#include "system_error.h"

// Bytes of the error file kept after a run.
constexpr int ERROR_TEXT_LIMIT = 64 * 1024;
// Capacity of a failure's message, terminating zero included.
constexpr int FAILURE_TEXT_SIZE = 1024;
// Bytes of the end of a kept standard output kept after a run, for the
// message of a run that left no output.
constexpr int CONSOLE_TAIL_LIMIT = 4 * 1024;

// In pages of its own (page_memory.h), which cost only once written: what
// every instance writes comes first, the run's paths and texts after it,
// so that an instance that has not run holds little more than a page.
struct RunSlot {
  ProcessWatch watch;
  ProcessConsole console;  // what setInstanceConsole set, in consoleBlock
  StartedProcess started;  // the analyser of a run begun with beginWithInstance
  void* wordsBlock;        // the words of state.settings.words, and their pointers
  void* consoleBlock;
  int errorTextLength;
  int waitError;           // of awaitInstanceRun's wait, if it failed, for finishWithInstance
  AnalysisState state;
  char failure[FAILURE_TEXT_SIZE];
  // The last run's error file, its first bytes, and then (kept) the first
  // of its standard error's.
  char errorText[ERROR_TEXT_LIMIT];
  int consoleTailLength;
  char consoleTail[CONSOLE_TAIL_LIMIT];  // the last bytes of its kept standard output
};

// Why a run failed: a reason of the Java side's AnalysisException, which
// finds it by the name that analyser_natives.cpp gives its code.
enum FailureReason {
  REASON_NONE = 0,
  REASON_FOLDER_BUSY,
  REASON_INPUT,
  REASON_START,
  REASON_TIME_LIMIT,
  REASON_OUTPUT,
  REASON_CLOSED,
  REASON_INTERRUPTED,
  REASON_ENDED,  // a kept analyser ended before its answer was whole (the Java side's own)
  REASON_EXIT_STATUS,  // given by failInstanceOnExit alone: the caller's side decides
};

// Why an instance could not be made (named for the Java side in the same
// way).
enum OpenFailure {
  OPEN_MADE = 0,
  OPEN_NO_MEMORY,
  OPEN_BAD_FOLDER,         // with the system's error
  OPEN_NO_INPUT_FILE,      // the command line names no input file
  OPEN_LONG_COMMAND_LINE,  // longer than PATH_BUFFER_SIZE - 1 bytes, or (words) a
                           // work file's name of WORK_PATH_SIZE bytes or more
  OPEN_BAD_COMMAND_LINE,   // not text in the system's encoding (Windows)
  OPEN_NO_PROGRAM,         // the program cannot be found or run, with the system's error
  OPEN_NO_INPUT_PLACEHOLDER,   // words with placeholders, but none for the input
  OPEN_NO_OUTPUT_PLACEHOLDER,  // the same for the output
  OPEN_UNRENAMABLE_FILES,      // renamed for a further run, the options would name other words
};

struct InstanceSettings {
#ifdef _WIN32
  const wchar_t* folder;   // absolute
#else
  const char* folder;      // absolute
#endif
  const char* commandLine;  // null: the folder's trelk.ini, else the default
  int timeLimit;            // milliseconds, 0 for none
  // Or the command line as words of their own: wordsLength bytes of words
  // that each end in a zero (the system's encoding; UTF-8 on Windows). The
  // work files are the library's own where placeholders stand for them
  // ({input}, {output}, {error}, inside any word) or they are the standard
  // streams, else the words after the first whole words "-i", "-o" and "-e".
  const char* words;
  std::size_t wordsLength;
  // The work files are the analyser's standard input, output and error.
  bool standardStreams = false;
  // Which of an instance's runs at once this is: from the second on, each
  // work file has "-run" before its extension (workFileOfRun).
  int run = 1;
  // Null, or where the command line that was taken (the one given, else
  // trelk.ini's or the default; renamed for the run where that succeeded)
  // is copied, PATH_BUFFER_SIZE bytes, whether the instance is made or not:
  // for the failure's message. Not for words.
  char* takenCommandLine = nullptr;
};

// Makes an instance; *made is null unless the result is OPEN_MADE.
// error is the system's error for OPEN_BAD_FOLDER and
// OPEN_NO_PROGRAM (its code PROCESS_NO_PROGRAM for a command line that
// names no program).
OpenFailure makeInstance(const InstanceSettings& settings, RunSlot** made, SystemError* error);
// Lets instance take the work files' lock together with other, an
// instance of the same folder whose runs may overlap with its own (see
// FileLockShare); neither may have a run in progress. False when there is
// no memory for it.
bool shareInstanceLock(RunSlot* instance, RunSlot* other);
// Sends the analyser's standard output and error to files (null: the
// JVM's own; absolute names, UTF-8 on Windows), each emptied first or
// appended to, and gives it an environment of its own: environmentLength
// bytes of NAME=VALUE strings, each ending in a zero (null: the JVM's).
// No run may be in progress. False when there is no memory for it, or a
// name cannot be written in the system's terms (Windows).
bool setInstanceConsole(RunSlot* instance, const char* outputTo, bool outputAppends, const char* errorTo,
                        bool errorAppends, const char* environment, std::size_t environmentLength);
// Has the instance's runs refuse a work file that is there before the run
// and that no earlier run of its own left behind (RUN_INPUT_FOUND and the
// like), rather than write over it: a folder of its user's. No run may be
// in progress.
void setInstanceRefusesFoundFiles(RunSlot* instance, bool refuses);
// Has the instance's runs send their analyser's standard output and error
// (each) to a console file of the run's own, which the run reads once the
// analyser has ended: the standard error's first bytes after the error
// file's in the error text, the standard output's last ones for the
// message of a run that left no output. No run may be in progress.
void setInstanceConsoleKept(RunSlot* instance, bool output, bool error);
// Frees an instance on which no call runs any more.
void freeInstance(RunSlot* instance);

// A run in three steps, the same for every caller. beginWithInstance starts
// the analyser of text as run number run and returns at once: REASON_NONE
// once it runs (a waiter, if given, then tells run at its end), else the
// run's failure, with the work files removed and the message in failure. stopCheck is asked while the input file is
// written, and a stop ends the writing as it ends the run. awaitInstanceRun
// blocks until the begun run's analyser has ended, asking stopCheck while it
// runs (as an interrupt ends a run); a caller with a waiter waits for its
// word instead. finishWithInstance, after that end, gives the run's result:
// REASON_NONE with its output open to read (or none named), else the reason.
// endInstanceRun ends run number run if it runs still, at its time limit
// (which the caller keeps) or, interrupted, as an interrupt ends it; safe
// from any thread while the instance exists.
FailureReason beginWithInstance(RunSlot* instance, const TextSource& text, ProcessWaiter* waiter,
                                 std::uint64_t run, const StopCheck& stopCheck = StopCheck{});
void awaitInstanceRun(RunSlot* instance, std::uint64_t run, const StopCheck& stopCheck);
FailureReason finishWithInstance(RunSlot* instance);
void endInstanceRun(RunSlot* instance, std::uint64_t run, bool interrupted);
// The next bytes of the output (at most capacity), read into the slot's own
// buffer, at *bytes: their count; 0 at the end of the output, whose work
// files are then removed, or where no run has made the buffers; -1 when it
// cannot be read (the message in failure, the work files removed).
long readInstanceOutput(RunSlot* instance, std::size_t capacity, const char** bytes);
// What the slot knows of itself and its last run: the command line as it
// was taken; whether the analyser of a run begun with beginWithInstance has
// ended (or never started); the last failure's message; the first bytes of
// the last run's error file (their count in *length); its exit status, or
// -1 where none is known.
const char* instanceCommandLine(const RunSlot* instance);
bool instanceRunEnded(const RunSlot* instance);
const char* instanceFailure(const RunSlot* instance);
const char* instanceErrorText(const RunSlot* instance, int* length);
int instanceExitStatus(const RunSlot* instance);
// The signal that ended the last run's analyser, or 0 where it ended by
// itself (always on Windows) or how it ended is not known.
int instanceSignal(const RunSlot* instance);
// For a run that finished (finishWithInstance) whose exit status or signal
// the caller takes for a failure: its output let go with the work files,
// the message in failure; REASON_EXIT_STATUS.
FailureReason failInstanceOnExit(RunSlot* instance);
// The command line as a shell reads its words, with the last run's own
// names (quoteCommandLine) into text: its length.
std::size_t instanceQuotedCommandLine(const RunSlot* instance, char* text, std::size_t size);
// Closes the output and removes the work files, wherever the run stands.
void discardInstanceOutput(RunSlot* instance);
// Stops the run in progress, if any, and every later one; safe from any
// thread while the instance exists.
void stopInstance(RunSlot* instance);
// Has the instance's runs hand their analyser's standard output and error
// (each) to console files of their own, which readInstanceConsole reads.
void setInstanceConsoleLines(RunSlot* instance, bool output, bool error);
// The next bytes of the run's console file for the standard output (0) or
// error (1): their count, 0 where there are none yet, -1 where it cannot be
// read. Safe from one thread other than the run's, until
// closeInstanceConsoles.
long readInstanceConsole(RunSlot* instance, int which, char* bytes, std::size_t capacity);
// Closes the run's console files, once no read runs any more.
void closeInstanceConsoles(RunSlot* instance);
// Frees the run's buffers of an instance that no run holds (the next run
// makes them again); one with its output still open keeps them.
void idleInstance(RunSlot* instance);

#endif
