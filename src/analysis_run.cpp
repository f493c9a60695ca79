// One analysis run: the Java text narrowed to bytes and written, a chunk at a
// time, between the input file's markers; the analyser started and waited for.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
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

constexpr char OPENING_MARKER[] = "<text>\n";
constexpr char CLOSING_MARKER[] = "\n</text>\n";
static_assert(sizeof OPENING_MARKER - 1 + sizeof CLOSING_MARKER - 1 <= NARROWING_CHUNK,
              "the markers fit in the buffer");

// Appends bytes to the buffer, which has room for them.
void hold(NarrowingBuffer* buffer, const char* bytes, std::size_t count) {
  std::memcpy(buffer->bytes + buffer->used, bytes, count);
  buffer->used += static_cast<jsize>(count);
}

// Narrows as many of the code units not yet taken as the buffer has room for
// to their low bytes at the end of the buffer. False, with the virtual
// machine's exception pending, when that fails.
bool narrowNextChunk(const TextCursor& cursor, NarrowingBuffer* buffer) {
  const jsize left = cursor.length - buffer->next;
  const jsize room = NARROWING_CHUNK - buffer->used;
  const jsize count = left < room ? left : room;
  if (count <= 0) return true;
  JNIEnv* env = cursor.env;
  jbyte* into = reinterpret_cast<jbyte*>(buffer->bytes + buffer->used);
  if (cursor.bytes != nullptr) {
    env->GetByteArrayRegion(cursor.bytes, buffer->next, count, into);
    if (env->ExceptionCheck()) return false;
  } else {
    env->CallVoidMethod(cursor.string, cursor.getBytes, buffer->next, buffer->next + count, cursor.chunk, 0);
    if (env->ExceptionCheck()) return false;
    env->GetByteArrayRegion(cursor.chunk, 0, count, into);
    if (env->ExceptionCheck()) return false;
  }
  buffer->used += count;
  buffer->next += count;
  return true;
}

// Writes what the buffer holds and empties it; false when the write fails.
bool writeHeld(NarrowingBuffer* buffer, std::FILE* file) {
  const std::size_t count = static_cast<std::size_t>(buffer->used);
  buffer->used = 0;
  return std::fwrite(buffer->bytes, 1, count, file) == count;
}

// Opens the input file for writing from its start. A file that is empty
// (or not there, and so made) is appended to, since truncating a file to
// zero has ext4 flush it to disk at its close (auto_da_alloc), which cost a
// third of a whole run. One that holds an earlier text is truncated.
std::FILE* openInputFile(const WorkFolder& folder, const char* path, bool asBytes) {
  std::FILE* file = openInFolder(folder, path, asBytes ? WORK_FILE_APPEND_BYTES : WORK_FILE_APPEND);
  if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0) return file;
  if (file != nullptr) std::fclose(file);
  return openInFolder(folder, path, asBytes ? WORK_FILE_WRITE_BYTES : WORK_FILE_WRITE);
}

// Diagnostics go to the process's standard output, flushed at once so that
// they are neither lost nor reordered against the host's own output.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void reportFailure(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

}  // namespace

namespace {

// Sets up cursor over string (its length, the Java array its chunks pass
// through) and puts the opening marker and the first chunk, narrowed, into
// buffer. False, with the virtual machine's exception pending and nothing
// else touched, when any of it cannot be had.
bool startNarrowing(JNIEnv* env, jstring string, TextCursor* cursor, NarrowingBuffer* buffer) {
  const jsize length = env->GetStringLength(string);
  if (env->ExceptionCheck()) return false;
  const jclass stringClass = env->GetObjectClass(string);
  if (stringClass == nullptr) return false;
  const jmethodID getBytes = env->GetMethodID(stringClass, "getBytes", "(II[BI)V");
  env->DeleteLocalRef(stringClass);
  if (getBytes == nullptr) return false;
  jbyteArray chunk = nullptr;
  if (length > 0) {
    chunk = env->NewByteArray(length < NARROWING_CHUNK ? length : NARROWING_CHUNK);
    if (chunk == nullptr) return false;
  }
  *cursor = TextCursor{env, string, nullptr, length, getBytes, chunk, false};
  buffer->used = 0;
  buffer->next = 0;
  hold(buffer, OPENING_MARKER, sizeof OPENING_MARKER - 1);
  return narrowNextChunk(*cursor, buffer);
}

}  // namespace

bool startBytes(JNIEnv* env, jbyteArray bytes, bool framed, TextCursor* cursor, NarrowingBuffer* buffer) {
  const jsize length = env->GetArrayLength(bytes);
  if (env->ExceptionCheck()) return false;
  *cursor = TextCursor{env, nullptr, bytes, length, nullptr, nullptr, framed};
  buffer->used = 0;
  buffer->next = 0;
  if (!framed) hold(buffer, OPENING_MARKER, sizeof OPENING_MARKER - 1);
  return narrowNextChunk(*cursor, buffer);
}

namespace {

// Writes the framed text to path in folder, its start being in buffer
// already: 1 when the whole of it was written, 0 when the file cannot be
// opened or a write or the close fails (errno tells why), -1 when a later
// chunk of the text cannot be fetched.
int writeInputFile(const WorkFolder& folder, const char* path, const TextCursor& cursor,
                   NarrowingBuffer* buffer) {
  FileGuard file(path[0] == '\0' ? nullptr : openInputFile(folder, path, cursor.framed));
  if (!file) return 0;
  // The buffer is the stream's buffer: each write hands a whole buffer to
  // the system at an offset that is a multiple of its size.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  // A write or close that fails (a full disk, say) would leave the analyser
  // a cut text while the run reported success: it fails the run instead.
  bool written = true;
  while (written && buffer->next < cursor.length) {
    if (buffer->used == NARROWING_CHUNK) written = writeHeld(buffer, file.get());
    if (written && !narrowNextChunk(cursor, buffer)) return -1;
  }
  if (written && !cursor.framed && NARROWING_CHUNK - buffer->used < static_cast<jsize>(sizeof CLOSING_MARKER - 1)) {
    written = writeHeld(buffer, file.get());
  }
  if (written) {
    if (!cursor.framed) hold(buffer, CLOSING_MARKER, sizeof CLOSING_MARKER - 1);
    written = writeHeld(buffer, file.get());
  }
  const int error = errno;
  const bool closed = file.close();
  if (closed && written) return 1;
  if (!written) errno = error;
  return 0;
}

}  // namespace

namespace {

// The runs whose analyser runs now, linked through their states, so that
// the library's end can stop them (endRunsInProgress). The list is held for
// a few instructions at a time: a spin lock of the compiler's atomics
// serves, and needs nothing of the C library's threads. A word, not a
// bool: riscv64 exchanges nothing smaller without libatomic.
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
  if (state->watch == nullptr) return;
  lockRunning();
  state->previousRunning = nullptr;
  state->nextRunning = firstRunning;
  if (firstRunning != nullptr) firstRunning->previousRunning = state;
  firstRunning = state;
  unlockRunning();
}

void unlinkRunning(AnalysisState* state) {
  if (state->watch == nullptr) return;
  lockRunning();
  if (state->previousRunning != nullptr) {
    state->previousRunning->nextRunning = state->nextRunning;
  } else if (firstRunning == state) {
    firstRunning = state->nextRunning;
  }
  if (state->nextRunning != nullptr) state->nextRunning->previousRunning = state->previousRunning;
  state->previousRunning = state->nextRunning = nullptr;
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
  const char* path = state->inputPath;
  if (path[0] == '\0') return RUN_NO_INPUT;
  const FileLockResult locked = takeFileLock(state->folder, path, &state->inputLock);
#ifdef _WIN32
  state->runError = static_cast<int>(GetLastError());
#else
  state->runError = errno;
#endif
  switch (locked) {
    case FILE_LOCK_TAKEN:
    case FILE_LOCK_UNSUPPORTED:  // as before there was a guard
      state->runError = 0;
      return RUN_DONE;
    case FILE_LOCK_BUSY:
      return RUN_BUSY;
    case FILE_LOCK_FAILED:
      return RUN_LOCK_FAILED;
    case FILE_LOCK_ERROR:
      break;
  }
  return RUN_LOCK_ERROR;
}

}  // namespace

namespace {

// Everything of a run up to the analyser's start: the earlier output let
// go, the paths derived, the lock taken, the input written, and the start's
// options set. RUN_DONE when the analyser may start.
RunOutcome prepareRun(AnalysisState* state, const TextCursor& cursor, ProcessOptions* options) {
  state->runError = 0;
  // The earlier run's output is closed, and its work files let go.
  releaseOutput(state, WorkFiles::KEPT);
  if (state->commandLineTooLong) return RUN_COMMAND_LINE_TOO_LONG;
  deriveWorkPaths(state);
  const RunOutcome locked = lockWorkFiles(state);
  if (locked != RUN_DONE) return locked;
  // A link planted where the output or the error file goes would have the
  // library read (and the analyser write) a file of another user's choosing.
  if ((state->runError = checkLinkInFolder(state->folder, state->outputPath)) != 0) return RUN_OUTPUT_REFUSED;
  if ((state->runError = checkLinkInFolder(state->folder, state->errorPath)) != 0) return RUN_ERROR_FILE_REFUSED;
  // Before the input is written, so that a command line that names one file
  // for the input and the output still hands the analyser its input.
  deleteOutputFilesKeepingPaths(state);
  const int written = writeInputFile(state->folder, state->inputPath, cursor, &state->narrowing);
  if (written < 0) {
    // The virtual machine's exception reports it; no cut text is left behind.
    deleteInFolder(state->folder, state->inputPath);
    return RUN_TEXT_FAILED;
  }
  if (written == 0) {
    state->runError = errno;
    return RUN_INPUT_FAILED;
  }
  *options = ProcessOptions{};
  options->timeLimit = state->timeLimit;
  options->watch = state->watch;
  options->ownGroup = state->ownGroup;
  options->console = state->console;
  options->words = state->words;
#ifndef _WIN32
  options->inherited = state->inputLock.held ? state->inputLock.descriptor : -1;
#endif
#ifdef _WIN32
  options->folder.path = state->folder.own ? state->folder.path : nullptr;
#else
  options->folder.descriptor = state->folder.own ? state->folder.descriptor : -1;
  options->folder.path = state->folder.own ? state->folder.path : nullptr;
#endif
  return RUN_DONE;
}

// How the run came out, once its analyser has ended (or did not start).
RunOutcome outcomeOfRun(AnalysisState* state, int error, const ProcessEnd& end) {
  if (error != 0) {
    state->runError = error;
    return RUN_START_FAILED;
  }
  if (end.cancelled || end.stopped || end.interrupted) {
    // What the analyser wrote before it was stopped is no result.
    deleteOutputFilesKeepingPaths(state);
    return end.cancelled ? RUN_CANCELLED : end.interrupted ? RUN_INTERRUPTED : RUN_TIME_LIMIT;
  }
  state->exitStatusKnown = end.statusKnown;
  state->exitStatus = end.status;
  // A command line that names no output has nothing more to guard.
  if (state->outputPath[0] == '\0') releaseFileLock(&state->inputLock);
  return RUN_DONE;
}

}  // namespace

RunOutcome runAnalysis(AnalysisState* state, const TextCursor& cursor, const StopCheck& stopCheck) {
  ProcessOptions options;
  const RunOutcome prepared = prepareRun(state, cursor, &options);
  if (prepared != RUN_DONE) return prepared;
  options.stopCheck = stopCheck;
  ProcessEnd end{};
  RunInProgress running(state);
  const int error = runProcess(state->commandLine, options, &end);
  running.end();
  return outcomeOfRun(state, error, end);
}

RunOutcome beginAnalysis(AnalysisState* state, const TextCursor& cursor, std::uint64_t run,
                         StartedProcess* started) {
  ProcessOptions options;
  const RunOutcome prepared = prepareRun(state, cursor, &options);
  if (prepared != RUN_DONE) return prepared;
  ProcessEnd end{};
  linkRunning(state);
  const int error = startProcess(state->commandLine, options, run, started, &end);
#ifdef _WIN32
  const bool begun = error == 0 && started->process != nullptr;
#else
  const bool begun = error == 0 && started->child != 0;
#endif
  if (begun) return RUN_DONE;
  unlinkRunning(state);
  const RunOutcome outcome = outcomeOfRun(state, error, end);
  // A start that a stop kept from starting is done, and is no success.
  return outcome == RUN_DONE ? RUN_CANCELLED : outcome;
}

RunOutcome endAnalysis(AnalysisState* state, StartedProcess* started) {
  ProcessEnd end{};
  const int error = finishProcess(started, state->watch, &end);
  unlinkRunning(state);
  // A wait that failed has the analyser's state unknown: it is no success.
  if (error != 0) {
    state->runError = error;
    deleteOutputFilesKeepingPaths(state);
    return RUN_CANCELLED;
  }
  return outcomeOfRun(state, 0, end);
}

jint makeAnalysis(AnalysisState* state, JNIEnv* env, jstring text) {
  state->exitStatusKnown = false;
  // The first chunk is taken before anything is touched, so that a string
  // whose characters cannot be had leaves the work files as they were.
  TextCursor cursor{};
  RunOutcome outcome = RUN_TEXT_FAILED;
  if (text != nullptr && startNarrowing(env, text, &cursor, &state->narrowing)) {
    outcome = runAnalysis(state, cursor);
  }
  if (cursor.chunk != nullptr) env->DeleteLocalRef(cursor.chunk);
  switch (outcome) {
    case RUN_DONE:
      return 1;
    case RUN_BUSY:
      reportFailure("Input file in use by another process: \"%s\"\n", state->inputPath);
      break;
    case RUN_COMMAND_LINE_TOO_LONG:
      reportFailure("Command line in trelk.ini longer than %d bytes\n", static_cast<int>(PATH_BUFFER_SIZE) - 2);
      break;
    case RUN_NO_INPUT:
    case RUN_LOCK_FAILED:
    case RUN_INPUT_FAILED:
    case RUN_OUTPUT_REFUSED:
    case RUN_ERROR_FILE_REFUSED:
      reportFailure("Input file error");
      break;
    case RUN_LOCK_ERROR: {
      char reason[256];
      describeSystemError(state->runError, true, reason, sizeof reason);
      reportFailure("Input file lock failed: \"%s\": %s\n", state->inputPath, reason);
      break;
    }
    case RUN_START_FAILED:
      reportFailure("CreateProcess failed: \"%s\"\n", state->commandLine);
      break;
    case RUN_TIME_LIMIT:
    case RUN_CANCELLED:
    case RUN_INTERRUPTED:  // the static API asks no stop check
      reportFailure("Time limit exceeded: \"%s\"\n", state->commandLine);
      break;
    case RUN_TEXT_FAILED:
      break;
  }
  // An output from before is not this text's result.
  releaseOutput(state, WorkFiles::KEPT);
  return 0;
}

int setAnalysisTimeLimit(AnalysisState* state, int milliseconds) {
  if (milliseconds < 0) return -1;
  state->timeLimit = milliseconds;
  return 0;
}

int getAnalysisExitStatus(const AnalysisState* state) {
  return state->exitStatusKnown ? state->exitStatus : -1;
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
  for (AnalysisState* state = firstRunning; state != nullptr; state = state->nextRunning) {
    stopProcess(state->watch);
    // What the analyser wrote before it was stopped is no result.
    deleteOutputFilesKeepingPaths(state);
  }
  if (locked) unlockRunning();
}
