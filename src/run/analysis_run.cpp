// One analysis run: the text written, a chunk at a time, between the input
// file's markers; the analyser started and waited for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>

#ifndef _WIN32
#include <sched.h>
#endif

#include "analysis_run.h"

#include "analysis_state.h"
#include "file_guard.h"
#include "file_lock.h"
#include "process.h"
#include "result_retrieval.h"
#include "system_error.h"
#include "work_folder.h"
#include "work_paths.h"

namespace {

// Appends bytes to the buffer, which has room for them.
void hold(InputBuffer* buffer, const char* bytes, std::size_t count) {
  std::memcpy(buffer->bytes + buffer->used, bytes, count);
  buffer->used += static_cast<std::int32_t>(count);
}

// Fetches as many of the units not yet taken as the buffer has room for to
// the end of the buffer; false when they cannot be had.
bool takeNextChunk(const TextSource& text, InputBuffer* buffer) {
  const std::int32_t left = text.length - buffer->next;
  const std::int32_t room = INPUT_CHUNK - buffer->used;
  const std::int32_t count = left < room ? left : room;
  if (count <= 0) return true;
  if (!text.fetch(text.context, buffer->next, count, buffer->bytes + buffer->used)) return false;
  buffer->used += count;
  buffer->next += count;
  return true;
}

// Writes what the buffer holds and empties it; false when the write fails.
bool writeHeld(InputBuffer* buffer, std::FILE* file) {
  const std::size_t count = static_cast<std::size_t>(buffer->used);
  buffer->used = 0;
  return std::fwrite(buffer->bytes, 1, count, file) == count;
}

// Opens the input file for writing from its start. A file that is empty
// (or not there, and so made) is appended to, since truncating a file to
// zero has ext4 flush it to disk at its close (auto_da_alloc), which cost a
// third of a whole run. One that holds an earlier text is truncated. 0 with
// *file, or the cause.
int openInputFile(const WorkFolder& folder, const char* path, bool asBytes, std::FILE** file) {
  if (openInFolder(folder, path, asBytes ? WORK_FILE_APPEND_BYTES : WORK_FILE_APPEND, file) == 0) {
    if (std::fseek(*file, 0, SEEK_END) == 0 && std::ftell(*file) == 0) return 0;
    std::fclose(*file);
  }
  return openInFolder(folder, path, asBytes ? WORK_FILE_WRITE_BYTES : WORK_FILE_WRITE, file);
}

}  // namespace

long readRunConsole(AnalysisState* state, int which, char* into, std::size_t capacity) {
  if (!__atomic_load_n(&state->run.consoleReady, __ATOMIC_ACQUIRE)) return 0;
  return readConsoleFile(&state->run.console[which], into, capacity);
}

void closeRunConsoles(AnalysisState* state) {
  __atomic_store_n(&state->run.consoleReady, false, __ATOMIC_RELEASE);
  for (ConsoleFile& console : state->run.console) closeConsoleFile(&console);
}

bool holdRunBuffers(AnalysisState* state) {
  if (state->run.input.bytes == nullptr) {
    state->run.input.bytes = static_cast<char*>(std::malloc(INPUT_CHUNK));
  }
  if (state->output.buffer.bytes == nullptr) {
    state->output.buffer.bytes = static_cast<char*>(std::malloc(RESULT_BUFFER_SIZE));
  }
  if (state->run.input.bytes != nullptr && state->output.buffer.bytes != nullptr) return true;
  releaseRunBuffers(state);
  return false;
}

void releaseRunBuffers(AnalysisState* state) {
  std::free(state->run.input.bytes);
  std::free(state->output.buffer.bytes);
  state->run.input.bytes = nullptr;
  state->output.buffer.bytes = nullptr;
}

bool startText(const TextSource& text, InputBuffer* buffer) {
  buffer->used = 0;
  buffer->next = 0;
  if (!text.wholeFile) hold(buffer, OPENING_MARKER, sizeof OPENING_MARKER - 1);
  return takeNextChunk(text, buffer);
}

namespace {

// What may end the writing of a text before its end: the caller's stop
// check, asked after each chunk, and a stop through the watch.
struct WriteStop {
  const StopCheck& check;
  ProcessWatch* watch;
};

// RUN_READY unless the writing is to end now: how it ends then.
RunOutcome stopOfWriting(const WriteStop& stop) {
  if (stop.check.wanted != nullptr && stop.check.wanted(stop.check.context)) return RUN_WRITE_INTERRUPTED;
  if (stop.watch != nullptr && processWatchStopped(stop.watch)) return RUN_WRITE_CANCELLED;
  return RUN_READY;
}

// Writes the text (between the markers, unless it is the whole file) to
// path in folder, its start being in buffer already: RUN_READY when the
// whole of it was written; RUN_INPUT_FAILED when the file cannot be opened
// or a write or the close fails (*cause tells why); RUN_TEXT_FAILED when a
// later chunk of the text cannot be fetched; or the stop's outcome, when
// stop ends it first.
RunOutcome writeInputFile(const WorkFolder& folder, const char* path, const TextSource& text, InputBuffer* buffer,
                          const WriteStop& stop, int* cause) {
  std::FILE* opened = nullptr;
  *cause = path[0] == '\0' ? ENOENT : openInputFile(folder, path, text.wholeFile, &opened);
  if (*cause != 0) return RUN_INPUT_FAILED;
  FileGuard file(opened);
  // The buffer is the stream's buffer: each write hands a whole buffer to
  // the system at an offset that is a multiple of its size.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  // A write or close that fails (a full disk, say) would leave the analyser
  // a cut text while the run reported success: it fails the run instead.
  bool written = true;
  while (written && buffer->next < text.length) {
    if (buffer->used == INPUT_CHUNK) {
      written = writeHeld(buffer, file.get());
      const RunOutcome stopped = stopOfWriting(stop);
      if (stopped != RUN_READY) return stopped;
    }
    if (written && !takeNextChunk(text, buffer)) return RUN_TEXT_FAILED;
  }
  if (written && !text.wholeFile && INPUT_CHUNK - buffer->used < static_cast<std::int32_t>(sizeof CLOSING_MARKER - 1)) {
    written = writeHeld(buffer, file.get());
  }
  if (written) {
    if (!text.wholeFile) hold(buffer, CLOSING_MARKER, sizeof CLOSING_MARKER - 1);
    written = writeHeld(buffer, file.get());
  }
  const int error = errno;
  const bool closed = file.close();
  if (closed && written) return RUN_READY;
  *cause = written ? errno : error;
  return RUN_INPUT_FAILED;
}

}  // namespace

namespace {

// The runs whose analyser runs now, linked through their states, so that
// the library's end can stop them (endRunsInProgress). The list is held for
// a few instructions at a time, and the process's end must be able to give
// up on it (a thread told to end while it held the list never lets it go):
// a spin lock of the compiler's atomics, tried a bounded number of times
// there. A word, not a bool: riscv64 exchanges nothing smaller without
// libatomic.
std::atomic<int> runningHeld{0};
bool tryLockRunning() { return runningHeld.exchange(1, std::memory_order_acquire) == 0; }
void lockRunning() {
  while (!tryLockRunning()) {
#ifdef _WIN32
    SwitchToThread();
#else
    sched_yield();
#endif
  }
}
void unlockRunning() { runningHeld.store(0, std::memory_order_release); }
AnalysisState* firstRunning = nullptr;

// Links a state among the runs in progress, and unlinks it again.
void linkRunning(AnalysisState* state) {
  if (state->settings.watch == nullptr) return;
  lockRunning();
  state->run.previousRunning = nullptr;
  state->run.nextRunning = firstRunning;
  if (firstRunning != nullptr) firstRunning->run.previousRunning = state;
  firstRunning = state;
  unlockRunning();
}

void unlinkRunning(AnalysisState* state) {
  if (state->settings.watch == nullptr) return;
  lockRunning();
  if (state->run.previousRunning != nullptr) {
    state->run.previousRunning->run.nextRunning = state->run.nextRunning;
  } else if (firstRunning == state) {
    firstRunning = state->run.nextRunning;
  }
  if (state->run.nextRunning != nullptr) state->run.nextRunning->run.previousRunning = state->run.previousRunning;
  state->run.previousRunning = state->run.nextRunning = nullptr;
  unlockRunning();
}

// Links a state among the runs in progress for its scope (or until end).
class RunInProgress {
 public:
  explicit RunInProgress(AnalysisState* state) : state_(state) {
    linkRunning(state_);
    linked_ = true;
  }
  ~RunInProgress() { end(); }
  RunInProgress(const RunInProgress&) = delete;
  RunInProgress& operator=(const RunInProgress&) = delete;
  void end() {
    if (!linked_) return;
    unlinkRunning(state_);
    linked_ = false;
  }

 private:
  AnalysisState* state_;
  bool linked_ = false;
};

// Takes the lock of the input file before any work file is touched.
RunOutcome lockWorkFiles(AnalysisState* state) {
  const char* path = state->run.inputPath;
  if (path[0] == '\0') return RUN_NO_INPUT;
  const int error = takeFileLock(state->settings.folder, path, &state->run.inputLock);
  state->outcome.error = nativeError(error);
  if (error == 0) return RUN_READY;
  if (error == FILE_LOCK_BUSY) return RUN_BUSY;
  return state->run.inputLock.opened ? RUN_LOCK_ERROR : RUN_LOCK_FAILED;
}

}  // namespace

namespace {

void closeStreams(AnalysisState* state) {
  for (std::FILE*& stream : state->run.streams) {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
  }
}

// The work files as the analyser's standard streams: the input for reading,
// the output and the error file made anew and empty, each under the rules
// of openInFolder (regular files only, no link of another user).
RunOutcome openStreams(AnalysisState* state) {
  const char* paths[3] = {state->run.inputPath, state->run.outputPath, state->run.errorPath};
  const WorkFileMode modes[3] = {WORK_FILE_READ_BYTES, WORK_FILE_WRITE_BYTES, WORK_FILE_WRITE_BYTES};
  const RunOutcome failures[3] = {RUN_INPUT_FAILED, RUN_OUTPUT_REFUSED, RUN_ERROR_FILE_REFUSED};
  for (int which = 0; which < 3; ++which) {
    if (paths[which][0] == '\0') continue;
    const int error = openInFolder(state->settings.folder, paths[which], modes[which], &state->run.streams[which]);
    if (error == 0) continue;
    state->outcome.error = errnoError(error);
    closeStreams(state);
    return failures[which];
  }
  return RUN_READY;
}

// The console file of the run's standard output (0) or error (1), named,
// where the system needs a name, after the input file.
RunOutcome openRunConsole(AnalysisState* state, int which) {
  const char* input = state->run.inputPath;
  const char* last = std::strrchr(input, '/');
#ifdef _WIN32
  const char* back = std::strrchr(input, '\\');
  if (back != nullptr && (last == nullptr || back > last)) last = back;
#endif
  char name[WORK_PATH_SIZE];
  const int length = std::snprintf(name, sizeof name, "%s%s", last != nullptr ? last + 1 : input,
                                   which == 0 ? ".stdout" : ".stderr");
  int error = length < 0 || static_cast<std::size_t>(length) >= sizeof name ? ENAMETOOLONG : 0;
  if (error == 0) error = openConsoleFile(state->settings.folder, name, &state->run.console[which]);
  if (error == 0) return RUN_READY;
  state->outcome.error = nativeError(error);
  return RUN_CONSOLE_FAILED;
}

// Everything of a run up to the analyser's start: the earlier output let
// go, the paths derived, the lock taken, the input written, and the start's
// options set. RUN_READY when the analyser may start.
RunOutcome prepareRun(AnalysisState* state, const TextSource& text, const StopCheck& stopCheck,
                      ProcessOptions* options) {
  state->outcome.error = SystemError{};
  // The earlier run's output is closed, and its work files let go.
  releaseOutput(state, WorkFiles::KEPT);
  if (state->settings.commandLineTooLong) return RUN_COMMAND_LINE_TOO_LONG;
  deriveWorkPaths(state);
  const RunOutcome locked = lockWorkFiles(state);
  if (locked != RUN_READY) return locked;
  // A link planted where the output or the error file goes would have the
  // library read (and the analyser write) a file of another user's choosing.
  state->outcome.error = errnoError(checkLinkInFolder(state->settings.folder, state->run.outputPath));
  if (state->outcome.error.code != 0) return RUN_OUTPUT_REFUSED;
  state->outcome.error = errnoError(checkLinkInFolder(state->settings.folder, state->run.errorPath));
  if (state->outcome.error.code != 0) return RUN_ERROR_FILE_REFUSED;
  // Before the input is written, so that a command line that names one file
  // for the input and the output still hands the analyser its input.
  deleteOutputFilesKeepingPaths(state);
  int cause = 0;
  const RunOutcome written = writeInputFile(state->settings.folder, state->run.inputPath, text, &state->run.input,
                                            WriteStop{stopCheck, state->settings.watch}, &cause);
  if (written == RUN_INPUT_FAILED) {
    state->outcome.error = errnoError(cause);
    return RUN_INPUT_FAILED;
  }
  if (written != RUN_READY) {
    // The text's source reports it, or the run was stopped: no cut text is
    // left behind.
    deleteInFolder(state->settings.folder, state->run.inputPath);
    return written;
  }
  *options = ProcessOptions{};
  if (state->settings.standardStreams) {
    const RunOutcome opened = openStreams(state);
    if (opened != RUN_READY) return opened;
    for (int which = 0; which < 3; ++which) options->streams[which] = state->run.streams[which];
  } else if (state->settings.ownGroup) {
    // An instance's analyser reads its input from the file alone, never
    // from the host's standard input.
    if (const int error = openNullDevice(&state->run.streams[0])) {
      state->outcome.error = errnoError(error);
      return RUN_START_FAILED;
    }
    options->streams[0] = state->run.streams[0];
  }
  closeRunConsoles(state);
  for (int which = 0; which < 2; ++which) {
    if (!state->settings.consoleLines[which]) continue;
    const RunOutcome opened = openRunConsole(state, which);
    if (opened != RUN_READY) return opened;
    options->streams[1 + which] = state->run.console[which].writer;
  }
  __atomic_store_n(&state->run.consoleReady, true, __ATOMIC_RELEASE);
  options->timeLimit = state->settings.timeLimit;
  options->watch = state->settings.watch;
  options->ownGroup = state->settings.ownGroup;
  // An instance's run ends with all it started; a static run's leftovers
  // live on with the host.
  options->endsLeftovers = state->settings.ownGroup;
  // And its texts go with it, should the host die during the run.
  if (state->settings.ownGroup) {
    options->ownFiles[0] = state->run.inputPath;
    options->ownFiles[1] = state->run.outputPath;
    options->ownFiles[2] = state->run.errorPath;
  }
  options->console = state->settings.console;
  options->words = state->settings.words;
#ifndef _WIN32
  options->inherited = state->run.inputLock.held ? state->run.inputLock.descriptor : -1;
#endif
#ifdef _WIN32
  options->folder.path = state->settings.folder.own ? state->settings.folder.path : nullptr;
#else
  options->folder.descriptor = state->settings.folder.own ? state->settings.folder.descriptor : -1;
  options->folder.path = state->settings.folder.own ? state->settings.folder.path : nullptr;
#endif
  return RUN_READY;
}

// How the run came out, once its analyser has ended (or did not start).
RunOutcome outcomeOfRun(AnalysisState* state, int error, const ProcessEnd& end) {
  if (error != 0) {
    state->outcome.error = nativeError(error);
    // Its state unknown, what it wrote is no result.
    if (end.waitFailed) deleteOutputFilesKeepingPaths(state);
    return end.waitFailed ? RUN_WAIT_FAILED : RUN_START_FAILED;
  }
  if (end.cancelled || end.timedOut || end.interrupted) {
    // What the analyser wrote before it was stopped is no result.
    deleteOutputFilesKeepingPaths(state);
    return end.cancelled ? RUN_CANCELLED : end.interrupted ? RUN_INTERRUPTED : RUN_TIME_LIMIT;
  }
  state->outcome.exitStatusKnown = end.statusKnown;
  state->outcome.exitStatus = end.status;
  // A command line that names no output has nothing more to guard.
  if (state->run.outputPath[0] == '\0') releaseFileLock(&state->run.inputLock);
  return RUN_DONE;
}

}  // namespace

RunOutcome runAnalysis(AnalysisState* state, const TextSource& text, const StopCheck& stopCheck) {
  ProcessOptions options;
  const RunOutcome prepared = prepareRun(state, text, stopCheck, &options);
  if (prepared != RUN_READY) return prepared;
  options.stopCheck = stopCheck;
  ProcessEnd end{};
  RunInProgress running(state);
  const int error = runProcess(state->settings.commandLine, options, &end);
  closeStreams(state);
  running.end();
  return outcomeOfRun(state, error, end);
}

RunOutcome beginAnalysis(AnalysisState* state, const TextSource& text, std::uint64_t run,
                         StartedProcess* started, const StopCheck& stopCheck) {
  ProcessOptions options;
  const RunOutcome prepared = prepareRun(state, text, stopCheck, &options);
  if (prepared != RUN_READY) return prepared;
  ProcessEnd end{};
  linkRunning(state);
  const int error = startProcess(state->settings.commandLine, options, run, started, &end);
  closeStreams(state);
#ifdef _WIN32
  const bool begun = error == 0 && started->process != nullptr;
#else
  const bool begun = error == 0 && started->child != 0;
#endif
  if (begun) return RUN_READY;
  unlinkRunning(state);
  const RunOutcome outcome = outcomeOfRun(state, error, end);
  // A start that a stop kept from starting is done, and is no success.
  return outcome == RUN_DONE ? RUN_CANCELLED : outcome;
}

RunOutcome endAnalysis(AnalysisState* state, StartedProcess* started, int waitError) {
  ProcessEnd end{};
  int error = finishProcess(started, state->settings.watch, &end);
  unlinkRunning(state);
  if (waitError != 0) {
    error = waitError;
    end.waitFailed = true;
  }
  return outcomeOfRun(state, error, end);
}

int setAnalysisTimeLimit(AnalysisState* state, int milliseconds) {
  if (milliseconds < 0) return -1;
  state->settings.timeLimit = milliseconds;
  return 0;
}

int getAnalysisExitStatus(const AnalysisState* state) {
  return state->outcome.exitStatusKnown ? state->outcome.exitStatus : -1;
}

void endRunsInProgress() {
  // The process is ending: a thread that held the list when it was told to
  // end may never let it go, so the wait for it is bounded.
  bool locked = false;
  for (int tries = 0; tries < 200 && !(locked = tryLockRunning()); ++tries) {
#ifdef _WIN32
    Sleep(1);
#else
    const timespec pause{0, 1000000L};
    nanosleep(&pause, nullptr);
#endif
  }
  for (AnalysisState* state = firstRunning; state != nullptr; state = state->run.nextRunning) {
    stopProcess(state->settings.watch);
    // What the analyser wrote before it was stopped is no result.
    deleteOutputFilesKeepingPaths(state);
  }
  if (locked) unlockRunning();
}
