// The library's one process-wide record, its two capacities, and the internal
// functions that each source unit offers the others.
//
// Who writes which field (every entry point holds the call lock, call_lock.h,
// for its whole call, so no two of them ever do at once):
//   commandLine      configuration.cpp (initAnalysis)
//   the three paths  work_paths.cpp: derived at the start of a run, emptied
//                    once the work files are removed at the end of the output
//   resultStream,    result_retrieval.cpp: opened on the first request after
//   resultBuffer     a run, closed at the end of the output or by a new run
//   narrowing        analysis_run.cpp: the input file's bytes on their way
//   timeLimit,       analysis_run.cpp: set by setAnalysisTimeLimit, the
//   exitStatus...    status noted by each run
//   inputLock        analysis_run.cpp takes it at the start of a run;
//                    result_retrieval.cpp releases it at the end of the
//                    output or after a run that failed
#ifndef QUENDRIX_ANALYSIS_STATE_H
#define QUENDRIX_ANALYSIS_STATE_H

#include <jni.h>

#include <cstddef>
#include <cstdio>

#include "file_lock.h"

// Capacity of the command line and of each work-file path, terminating zero
// included.
constexpr std::size_t PATH_BUFFER_SIZE = 261;
// Size handed to every line read: at most LINE_READ_LIMIT - 1 bytes of text.
constexpr int LINE_READ_LIMIT = 260;

// Bytes of the output read ahead of the pieces handed out: one read of the
// stream serves many lines.
constexpr std::size_t RESULT_BUFFER_SIZE = 64 * 1024;

struct ResultBuffer {
  char bytes[RESULT_BUFFER_SIZE];
  std::size_t start;  // first byte not yet handed out
  std::size_t end;    // one past the last byte read
};

// The input file is written NARROWING_CHUNK bytes at a time, the markers
// included, from one buffer of that size, so that every write but the last
// is whole and starts at a multiple of it. Measured with bench/chunk-sizes
// (a 50 MB text into a new file, against one fwrite of the same bytes): 4 KiB
// took 4.8 times as long as that fwrite, 16 KiB 2.6, 64 KiB 1.6 to 1.8,
// 128 KiB 1.6, 256 KiB 1.4 to 1.5 with 0.7 MB of peak extra resident memory,
// and 512 KiB no less time than 256 KiB but 1.2 MB of memory. Narrowing goes
// through String.getBytes(int, int, byte[], int), a copy for a Latin-1
// string, where GetStringRegion would widen every unit and the library then
// narrow it again.
#ifdef QUENDRIX_NARROWING_CHUNK  // other sizes, for bench/chunk-sizes only
constexpr jsize NARROWING_CHUNK = QUENDRIX_NARROWING_CHUNK;
#else
constexpr jsize NARROWING_CHUNK = 256 * 1024;
#endif

// The input file's next bytes (markers and narrowed text), not yet written.
struct NarrowingBuffer {
  char bytes[NARROWING_CHUNK];
  jsize used;  // bytes held
  jsize next;  // index of the first code unit of the text not yet taken
};

struct AnalysisState {
  char commandLine[PATH_BUFFER_SIZE];
  char inputPath[PATH_BUFFER_SIZE];
  char outputPath[PATH_BUFFER_SIZE];
  char errorPath[PATH_BUFFER_SIZE];
  std::FILE* resultStream;
  // What has been read from resultStream and not yet handed out.
  ResultBuffer resultBuffer;
  // Held from the start of a run until the end of its output (or this
  // process's next run, or its end), so that another process that shares
  // the work files cannot touch them meanwhile.
  FileLock inputLock;
  // Milliseconds after which a run's analyser is stopped; 0: no limit.
  int timeLimit;
  // How the last run's analyser ended, when that is known.
  bool exitStatusKnown;
  int exitStatus;
  NarrowingBuffer narrowing;
};

// Static storage (analysis_state.cpp): all zero at load, lives as long as
// the library.
extern AnalysisState analysisState;

// The configuration file, looked for in the current directory.
extern const char CONFIGURATION_FILE_NAME[];
// Installed when the configuration file yields no command line.
extern const char DEFAULT_COMMAND_LINE[];

// A Java text, narrowed a chunk at a time into analysisState.narrowing by
// the string's own getBytes(int, int, byte[], int), which keeps the low byte
// of each code unit, through a Java array of the chunk's size.
struct JavaText {
  JNIEnv* env;
  jstring string;
  jsize length;        // in UTF-16 code units
  jmethodID getBytes;  // String.getBytes(int, int, byte[], int)
  jbyteArray chunk;    // a local reference, or null for an empty text
};

// Sets commandLine from the first line of the configuration file (1) or
// installs the default (0).
int loadCommandLine();

// Clears the three work-file paths and takes them afresh from commandLine.
void deriveWorkPaths();
// Writes the value of option in commandLine into destination (cleared by the
// caller), or leaves it empty when the option has no usable value.
void extractOptionValue(char* destination, const char* commandLine,
                        const char* option);
// Deletes the file named by path, if any, then clears all size bytes of it.
void removeWorkFile(char* path, std::size_t size);
// Deletes the files named by outputPath and errorPath, if any, and keeps
// the paths: what lies there before a run, or what an analyser that was
// stopped wrote, is no output of the run.
void removeOutputFiles();

// Takes the length of string, makes the Java array its chunks pass through,
// and puts the opening marker and the first chunk, narrowed, into
// analysisState.narrowing. False, with the virtual machine's exception
// pending and nothing else touched, when any of it cannot be had.
bool toByteText(JNIEnv* env, jstring string, JavaText* text);
// Closes a result stream left open, derives the paths, removes an earlier
// output, writes the input file, starts the analyser and waits for its end.
// 1 when it ran to its end, else 0.
int runAnalysis(const JavaText& text);
// Writes the framed text to path, its start being in analysisState.narrowing
// already: 1 when the whole of it was written, 0 when the file cannot be
// opened or a write or the close fails, -1 when a later chunk of the text
// cannot be fetched.
int writeInputFile(const char* path, const JavaText& text);

// Reads the next piece of the analyser's output into line (LINE_READ_LIMIT
// bytes) and returns its length, or -1 when there is no piece to hand on.
// At the end of the output the stream is closed and the work files removed.
int readResultLine(char* line);
// The entry points' work, each called with the call lock held.
jint makeAnalysis(JNIEnv* env, jstring text);
jstring getAnalysisResult(JNIEnv* env);
// 0, or -1 for a negative limit, which changes nothing.
int setAnalysisTimeLimit(int milliseconds);
// The last run's exit status, or -1 when none is known.
int getAnalysisExitStatus();

// Closes resultStream, if open, and drops what was read ahead from it.
void closeResultStream();
// Closes resultStream, empties outputPath and releases inputLock, so that
// every request answers null until the next run: after a run that failed,
// nothing there is its.
void forgetOutput();

#endif
