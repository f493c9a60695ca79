// The record of one analysis state and its capacities: the static API's one
// process-wide state (analysis_state.cpp), or an instance's own. Each unit
// offers its own functions in a header of its own, each taking the state it
// works on; only the entry points choose which.
//
// Who writes which field (every call on a state holds that state's lock for
// its whole call, so no two of them ever do at once):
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
//   folder, watch    set when the state is made: an instance's folder and
//                    the watch that lets close stop its run; the current
//                    folder and none for the static state
//   runError         analysis_run.cpp: the system's error of the last
//                    failure
//   errorText...     analyser_instance.cpp: the error file's first bytes
#ifndef QUENDRIX_ANALYSIS_STATE_H
#define QUENDRIX_ANALYSIS_STATE_H

#include <jni.h>

#include <cstddef>
#include <cstdio>

#include "file_lock.h"
#include "process.h"
#include "work_folder.h"

// Capacity of the command line, and of a work-file path that it names,
// terminating zero included.
constexpr std::size_t PATH_BUFFER_SIZE = 261;
// Capacity of each work-file path: one of an instance's command line given
// as words may be longer.
constexpr std::size_t WORK_PATH_SIZE = 4096;
// The size of a line read: the configuration's first line is read with
// fgets of this size, and a piece of the output holds at most
// LINE_READ_LIMIT - 1 bytes, as such a read would give.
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
// is whole and starts at a multiple of it. The size is the fastest that
// bench/chunk-sizes finds within 1 MB of memory (its figures are there).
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
  // The configuration file's first line was longer than a command line may
  // be: no run starts until the command line is settled again.
  bool commandLineTooLong;
  char inputPath[WORK_PATH_SIZE];
  char outputPath[WORK_PATH_SIZE];
  char errorPath[WORK_PATH_SIZE];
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
  // Where relative work-file names resolve, and the analyser starts.
  WorkFolder folder;
  // How another thread (or the library's end) stops this state's run.
  ProcessWatch* watch;
  // The analyser leads a process group (job) of its own even without a
  // time limit: an instance's, so that close stops all it started.
  bool ownGroup;
  // An instance's command line given as words, or null: the analyser's
  // arguments as they are (a null after the last), and its work files'
  // names ("" for none), which the paths are set from at each run;
  // commandLine then holds the words joined, for messages alone.
  char* const* words;
  const char* wordPaths[3];  // input, output, error
  // The analyser's console and environment, or null for the caller's own.
  const ProcessConsole* console;
  // The runs in progress, linked while their analyser runs (analysis_run.cpp).
  AnalysisState* previousRunning;
  AnalysisState* nextRunning;
  // The errno value (GetLastError on Windows for a start) of the last
  // failure, 0 when it had none.
  int runError;
};


// Static storage (analysis_state.cpp): all zero at load, lives as long as
// the library.
extern AnalysisState analysisState;
// The static state's watch, which staticState() puts in it.
AnalysisState* staticState();

#endif
