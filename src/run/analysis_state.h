// The records of one analysis state and their capacities: the static API's
// one process-wide state, or an instance's own. Each unit offers its own
// functions in a header of its own, each taking the state it works on; only
// the entry points choose which. Every call on a state holds that state's
// lock for its whole call, so no two of them ever touch it at once.
//
// A state is four records, each with the units that write it:
//   settings  what every run is given: set when the state is made (the
//             command line by configuration.cpp, or an instance's by
//             run_slot.cpp), the time limit by setAnalysisTimeLimit
//   run       the run in progress: its work files' paths (work_paths.cpp,
//             at the start of a run), their lock and the input on its way
//             (analysis_run.cpp), until the output lets them go
//             (result_retrieval.cpp)
//   output    the analyser's output being read (result_retrieval.cpp)
//   outcome   how the last run ended: its exit status, and the system's
//             error of its failure (analysis_run.cpp, result_retrieval.cpp)
#ifndef QUENDRIX_ANALYSIS_STATE_H
#define QUENDRIX_ANALYSIS_STATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "console_file.h"
#include "file_lock.h"
#include "process.h"
#include "system_error.h"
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
  char* bytes;        // RESULT_BUFFER_SIZE bytes while the state holds its
                      // run buffers (holdRunBuffers), else null
  std::size_t start;  // first byte not yet handed out
  std::size_t end;    // one past the last byte read
  bool atEnd;         // the stream has given its last byte (kept here, so that
                      // a piece asks no stream, whose every call takes its lock)
};

// The input file is written INPUT_CHUNK bytes at a time, the markers
// included, from one buffer of that size, so that every write but the last
// is whole and starts at a multiple of it. The size is the fastest that
// bench/chunk-sizes finds within 1 MB of memory (its figures are there).
#ifdef QUENDRIX_INPUT_CHUNK  // other sizes, for bench/chunk-sizes only
constexpr std::int32_t INPUT_CHUNK = QUENDRIX_INPUT_CHUNK;
#else
constexpr std::int32_t INPUT_CHUNK = 256 * 1024;
#endif

// The lines around a text in the input file, written in text mode (CR LF
// line ends on Windows).
constexpr char OPENING_MARKER[] = "<text>\n";
constexpr char CLOSING_MARKER[] = "\n</text>\n";
static_assert(sizeof OPENING_MARKER - 1 + sizeof CLOSING_MARKER - 1 <= INPUT_CHUNK, "the markers fit in the buffer");

// The input file's next bytes (markers and text), not yet written.
struct InputBuffer {
  char* bytes;        // INPUT_CHUNK bytes while the state holds its run
                      // buffers (holdRunBuffers), else null
  std::int32_t used;  // bytes held
  std::int32_t next;  // index of the first unit of the text not yet taken
};

struct AnalysisState;

// What every run of a state is given.
struct RunSettings {
  char commandLine[PATH_BUFFER_SIZE];
  // The configuration file's first line was longer than a command line may
  // be: no run starts until the command line is settled again.
  bool commandLineTooLong;
  // Milliseconds after which a run's analyser is stopped; 0: no limit.
  int timeLimit;
  // Where relative work-file names resolve, and the analyser starts: an
  // instance's folder, or the current folder for the static state.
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
  // The analyser's standard input, output and error are the work files
  // (an instance's choice): the command line names none of them.
  bool standardStreams;
  // The analyser's standard output and error (each) go to a console file
  // of the run's own, which the caller reads as the run goes.
  bool consoleLines[2];
  // Or to one that the run keeps for its caller to read once the analyser
  // has ended (an instance's console by default).
  bool consoleKept[2];
  // A work file that is there before a run, and that no earlier run of
  // this state left (leftBehind), fails the run untouched: an instance's
  // in a folder of its user's, where any other file is the user's own.
  bool refusesFoundFiles;
  // The analyser's console and environment, or null for the caller's own.
  const ProcessConsole* console;
};

// The run in progress, from its start until its output is let go.
// Its small fields first and the paths last: a state that has not run has
// not written its paths' pages (see RunSlot).
struct CurrentRun {
  // Held from the start of a run until the end of its output (or this
  // process's next run, or its end), so that another process that shares
  // the work files cannot touch them meanwhile.
  FileLock inputLock;
  InputBuffer input;
  // With standardStreams: the work files open as the analyser's standard
  // input, output and error, from the run's preparation until its start.
  std::FILE* streams[3];
  // With consoleLines: the console files of the run's standard output and
  // error, from its preparation until closeRunConsoles; consoleReady
  // (atomic) tells another thread that they may be read.
  ConsoleFile console[2];
  bool consoleReady;
  // The runs in progress, linked while their analyser runs (analysis_run.cpp).
  AnalysisState* previousRunning;
  AnalysisState* nextRunning;
  // With refusesFoundFiles: the work files (input, output, error) that an
  // earlier run of this state made and could not remove.
  bool leftBehind[3];
  // With refusesFoundFiles: whether this run made its input file (or took
  // the one that an earlier run left behind), so that a failure removes it
  // and nothing else that was there before the analyser started.
  bool madeInput;
  char inputPath[WORK_PATH_SIZE];
  char outputPath[WORK_PATH_SIZE];
  char errorPath[WORK_PATH_SIZE];
};

// The analyser's output, as it is read.
struct RunOutput {
  std::FILE* stream;
  // What has been read from stream and not yet handed out.
  ResultBuffer buffer;
};

// How the last run ended.
struct RunResult {
  // The analyser's exit status, when that is known.
  bool exitStatusKnown;
  int exitStatus;
  // The signal that ended the analyser (with exitStatusKnown), else 0.
  int signal;
  // The system's error of the last failure; none when it had none.
  SystemError error;
};

struct AnalysisState {
  RunSettings settings;
  CurrentRun run;
  RunOutput output;
  RunResult outcome;
};

#endif
