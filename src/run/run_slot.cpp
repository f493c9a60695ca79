// An instance's run slot on its own state: made and freed by the instance
// entry points, a run in three steps (begin, the wait, finish) that reports
// its failure as a reason and a message, the output handed on as bytes.
#include "run_slot.h"

#include <cerrno>
#include <signal.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "analysis_run.h"
#include "configuration.h"
#include "file_lock.h"
#include "file_guard.h"
#include "outcome_messages.h"
#include "page_memory.h"
#include "result_retrieval.h"
#include "system_error.h"
#include "work_folder.h"
#include "work_paths.h"

namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void noteFailure(RunSlot* instance, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(instance->failure, FAILURE_TEXT_SIZE, format, arguments);
  va_end(arguments);
}

// The error file's first bytes, kept for the caller, and after them, on a
// line of their own, the first of the kept standard error's.
void keepErrorText(RunSlot* instance) {
  AnalysisState* state = &instance->state;
  int& length = instance->errorTextLength;
  char* text = instance->errorText;
  length = 0;
  // Only a regular file is read: -e /dev/null is no error.
  std::FILE* opened = nullptr;
  if (openInFolder(state->settings.folder, state->run.errorPath, WORK_FILE_READ_BYTES, &opened) == 0) {
    FileGuard file(opened);
    length = static_cast<int>(std::fread(text, 1, ERROR_TEXT_LIMIT, file.get()));
  }
  if (!state->settings.consoleKept[1]) return;
  const int separator = length > 0 && text[length - 1] != '\n' ? 1 : 0;
  int at = length + separator;
  while (at < ERROR_TEXT_LIMIT) {
    const long got = readRunConsole(state, 1, text + at, static_cast<std::size_t>(ERROR_TEXT_LIMIT - at));
    if (got <= 0) break;
    at += static_cast<int>(got);
  }
  if (at == length + separator) return;
  if (separator != 0) text[length] = '\n';
  length = at;
}

// The last bytes of the kept standard output, for the message of a run
// that left no output.
void keepConsoleTail(RunSlot* instance) {
  AnalysisState* state = &instance->state;
  int& length = instance->consoleTailLength;
  char* tail = instance->consoleTail;
  length = 0;
  if (!state->settings.consoleKept[0]) return;
  char chunk[16 * 1024];
  for (;;) {
    const long got = readRunConsole(state, 0, chunk, sizeof chunk);
    if (got <= 0) return;
    const int count = static_cast<int>(got);
    if (count >= CONSOLE_TAIL_LIMIT) {
      std::memcpy(tail, chunk + count - CONSOLE_TAIL_LIMIT, CONSOLE_TAIL_LIMIT);
      length = CONSOLE_TAIL_LIMIT;
      continue;
    }
    const int kept = length < CONSOLE_TAIL_LIMIT - count ? length : CONSOLE_TAIL_LIMIT - count;
    std::memmove(tail, tail + length - kept, static_cast<std::size_t>(kept));
    std::memcpy(tail + kept, chunk, static_cast<std::size_t>(count));
    length = kept + count;
  }
}

// The last lines of the kept standard output (at most three, each cut to
// 160 bytes), each in double quotes, into text (size bytes, terminated):
// "" where it wrote nothing but line ends.
void describeConsoleTail(const RunSlot* instance, char* text, std::size_t size) {
  text[0] = '\0';
  const char* tail = instance->consoleTail;
  int end = instance->consoleTailLength;
  int starts[3];
  int ends[3];
  int lines = 0;
  while (lines < 3 && end > 0) {
    while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r')) --end;
    if (end == 0) break;
    int start = end;
    while (start > 0 && tail[start - 1] != '\n') --start;
    starts[lines] = start;
    ends[lines] = end;
    ++lines;
    end = start;
  }
  std::size_t at = 0;
  for (int line = lines - 1; line >= 0; --line) {
    const int length = ends[line] - starts[line] < 160 ? ends[line] - starts[line] : 160;
    const int wrote = std::snprintf(text + at, size - at, "%s\"%.*s\"", at > 0 ? " " : "", length, tail + starts[line]);
    if (wrote < 0 || static_cast<std::size_t>(wrote) >= size - at) break;
    at += static_cast<std::size_t>(wrote);
  }
}

// The name of a signal that commonly ends a program, or null.
const char* signalName(int signal) {
#ifndef _WIN32
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: break;
  }
#else
  (void)signal;
#endif
  return nullptr;
}

// The first line of the error text, for a message: at most 200 bytes.
int firstErrorLineLength(const RunSlot* instance) {
  const char* text = instance->errorText;
  int length = 0;
  while (length < instance->errorTextLength && length < 200 && text[length] != '\n' &&
         text[length] != '\r' && text[length] != '\0') {
    ++length;
  }
  return length;
}

FailureReason finishedRun(RunSlot* instance, RunOutcome outcome);

// The reason that the Java side is given for each way a run fails.
FailureReason reasonOf(RunOutcome outcome) {
  switch (outcome) {
    case RUN_BUSY:
      return REASON_FOLDER_BUSY;
    case RUN_OUTPUT_REFUSED:
    case RUN_ERROR_FILE_REFUSED:
    case RUN_OUTPUT_FOUND:
    case RUN_ERROR_FILE_FOUND:
      return REASON_OUTPUT;
    case RUN_START_FAILED:
    case RUN_WAIT_FAILED:
    case RUN_CONSOLE_FAILED:
      return REASON_START;
    case RUN_TIME_LIMIT:
      return REASON_TIME_LIMIT;
    case RUN_CANCELLED:
    case RUN_WRITE_CANCELLED:
      return REASON_CLOSED;
    case RUN_INTERRUPTED:
    case RUN_WRITE_INTERRUPTED:
      return REASON_INTERRUPTED;
    default:
      return REASON_INPUT;
  }
}

// Whether the run's analyser started and the library ended it.
bool endedByTheLibrary(RunOutcome outcome) {
  switch (outcome) {
    case RUN_TIME_LIMIT:
    case RUN_CANCELLED:
    case RUN_INTERRUPTED:
    case RUN_WAIT_FAILED:
      return true;
    default:
      return false;
  }
}

// Whether a run fails so before its input file is written whole (or with
// it written and a file of the user's found), where every work file that is
// there but its own input is not the run's.
bool failsBeforeTheText(RunOutcome outcome) {
  switch (outcome) {
    case RUN_NO_INPUT:
    case RUN_COMMAND_LINE_TOO_LONG:
    case RUN_LOCK_FAILED:
    case RUN_LOCK_ERROR:
    case RUN_INPUT_FAILED:
    case RUN_OUTPUT_REFUSED:
    case RUN_ERROR_FILE_REFUSED:
    case RUN_INPUT_FOUND:
    case RUN_OUTPUT_FOUND:
    case RUN_ERROR_FILE_FOUND:
      return true;
    default:
      return false;
  }
}

FailureReason failedRun(RunSlot* instance, RunOutcome outcome) {
  AnalysisState* state = &instance->state;
  describeOutcome(state, outcome, MessageFace::INSTANCE, instance->failure, FAILURE_TEXT_SIZE);
  // Where the input file is busy nothing was touched: the work files are
  // another run's. Refusing what it finds, a run that failed before its
  // analyser could start removes its own input file alone: any other file
  // there is the user's.
  const bool untouched = outcome == RUN_BUSY || (state->settings.refusesFoundFiles && failsBeforeTheText(outcome));
  if (untouched && state->run.madeInput) removeWorkFile(state, 0);
  releaseOutput(state, untouched ? WorkFiles::KEPT : WorkFiles::REMOVED);
  // An analyser that the library ended may still write a work file a moment
  // after the removal (its end asked for, not yet seen, or what it started
  // ending in waves): what stands at those names at the next run is the
  // library's, and goes as an earlier run's leftover does.
  if (state->settings.refusesFoundFiles && endedByTheLibrary(outcome)) {
    for (bool& left : state->run.leftBehind) left = true;
  }
  return reasonOf(outcome);
}

}  // namespace

namespace {

// How a word of the command line becomes the analyser's: with its
// placeholders replaced by the work files' names, or, where it is the file
// after one of the options, renamed for the run; into to (null: counted
// only). Its length, or WORK_PATH_SIZE where a file's name would not fit.
std::size_t runWord(const char* word, bool placeholders, char (*files)[WORK_PATH_SIZE], bool isFile, int run,
                    char* to) {
  const std::size_t length = std::strlen(word);
  if (isFile && run > 1) {
    char renamed[WORK_PATH_SIZE];
    if (!workFileOfRun(word, length, run, renamed, sizeof renamed)) return WORK_PATH_SIZE;
    const std::size_t renamedLength = std::strlen(renamed);
    if (to != nullptr) std::memcpy(to, renamed, renamedLength);
    return renamedLength;
  }
  if (!placeholders) {
    if (to != nullptr) std::memcpy(to, word, length);
    return length;
  }
  std::size_t at = 0;
  for (const char* c = word; *c != '\0';) {
    int which = 0;
    while (which < 3 && std::strncmp(c, WORK_PLACEHOLDERS[which], std::strlen(WORK_PLACEHOLDERS[which])) != 0) ++which;
    if (which == 3) {
      if (to != nullptr) to[at] = *c;
      ++at;
      ++c;
      continue;
    }
    const std::size_t fileLength = std::strlen(files[which]);
    if (to != nullptr) std::memcpy(to + at, files[which], fileLength);
    at += fileLength;
    c += std::strlen(WORK_PLACEHOLDERS[which]);
  }
  return at;
}

// Takes an instance's command line as words (see InstanceSettings) for its
// run-th run at once: the words as the analyser's arguments, the work files
// the library's own where placeholders stand for them or they are the
// standard streams, else the words after the first whole words "-i", "-o"
// and "-e" (each renamed for the run); and the words joined by blanks, cut
// to what a command line holds, for messages.
OpenFailure takeWords(RunSlot* instance, const char* words, std::size_t length, int run, bool streams) {
  AnalysisState* state = &instance->state;
  std::size_t count = 0;
  for (std::size_t i = 0; i < length; ++i) count += words[i] == '\0' ? 1 : 0;
  if (count == 0 || words[length - 1] != '\0') return OPEN_NO_INPUT_FILE;
  // The given words, and which of them holds each placeholder or follows each option.
  const std::size_t pointers = (count + 1) * sizeof(char*);
  auto** given = static_cast<const char**>(std::malloc(pointers));
  if (given == nullptr) return OPEN_NO_MEMORY;
  for (std::size_t word = 0, start = 0, i = 0; i < length; ++i) {
    if (words[i] != '\0') continue;
    given[word++] = words + start;
    start = i + 1;
  }
  bool holds[3] = {false, false, false};
  std::size_t fileWord[3] = {0, 0, 0};  // 0: none (the program is never a work file)
  for (int which = 0; which < 3; ++which) {
    for (std::size_t i = 0; i < count; ++i) holds[which] = holds[which] || std::strstr(given[i], WORK_PLACEHOLDERS[which]) != nullptr;
    for (std::size_t i = 1; fileWord[which] == 0 && i + 1 < count; ++i) {
      if (std::strcmp(given[i], WORK_OPTIONS[which]) == 0) fileWord[which] = i + 1;
    }
  }
  const bool placeholders = holds[0] || holds[1] || holds[2];
  const bool ownFiles = placeholders || streams;
  OpenFailure failure = OPEN_MADE;
  if (placeholders && !streams && !holds[0]) failure = OPEN_NO_INPUT_PLACEHOLDER;
  if (placeholders && !streams && holds[0] && !holds[1]) failure = OPEN_NO_OUTPUT_PLACEHOLDER;
  // The library's own names, "" for an error file that nothing names.
  char files[3][WORK_PATH_SIZE] = {};
  for (int which = 0; ownFiles && which < 3; ++which) {
    if (which == 2 && !streams && !holds[2]) continue;
    workFileOfRun(PLACEHOLDER_FILES[which], std::strlen(PLACEHOLDER_FILES[which]), run, files[which],
                  sizeof files[which]);
  }
  // Whether word i is a work file that the options name, renamed for the run.
  const auto isFileWord = [&](std::size_t i) {
    return !ownFiles && i > 0 && (i == fileWord[0] || i == fileWord[1] || i == fileWord[2]);
  };
  std::size_t textLength = 0;
  for (std::size_t i = 0; failure == OPEN_MADE && i < count; ++i) {
    const bool isFile = isFileWord(i);
    const std::size_t wordLength = runWord(given[i], placeholders, files, isFile, run, nullptr);
    if (wordLength >= WORK_PATH_SIZE && isFile) failure = OPEN_LONG_COMMAND_LINE;
    textLength += wordLength + 1;
  }
  for (int which = 0; failure == OPEN_MADE && ownFiles && which < 3; ++which) textLength += std::strlen(files[which]) + 1;
  auto* block = failure == OPEN_MADE ? static_cast<char*>(std::malloc(pointers + textLength)) : nullptr;
  if (failure == OPEN_MADE && block == nullptr) failure = OPEN_NO_MEMORY;
  if (failure != OPEN_MADE) {
    std::free(given);
    return failure;
  }
  instance->wordsBlock = block;
  auto** argument = reinterpret_cast<char**>(block);
  char* text = block + pointers;
  for (std::size_t i = 0; i < count; ++i) {
    const bool isFile = isFileWord(i);
    argument[i] = text;
    text += runWord(given[i], placeholders, files, isFile, run, text);
    *text++ = '\0';
  }
  argument[count] = nullptr;
  std::free(given);
  state->settings.words = argument;
  for (int which = 0; which < 3; ++which) {
    state->settings.wordPaths[which] = "";
    if (ownFiles) {
      const std::size_t fileLength = std::strlen(files[which]);
      std::memcpy(text, files[which], fileLength + 1);
      state->settings.wordPaths[which] = text;
      text += fileLength + 1;
    } else if (fileWord[which] != 0) {
      state->settings.wordPaths[which] = argument[fileWord[which]];
    }
    if (std::strlen(state->settings.wordPaths[which]) >= WORK_PATH_SIZE) return OPEN_LONG_COMMAND_LINE;
  }
  if (state->settings.wordPaths[0][0] == '\0') return OPEN_NO_INPUT_FILE;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < PATH_BUFFER_SIZE - 2; ++i) {
    if (i > 0) state->settings.commandLine[at++] = ' ';
    for (const char* c = argument[i]; *c != '\0' && at < PATH_BUFFER_SIZE - 2; ++c) state->settings.commandLine[at++] = *c;
  }
  state->settings.commandLine[at] = '\0';
  return OPEN_MADE;
}

}  // namespace

OpenFailure makeInstance(const InstanceSettings& settings, RunSlot** made, SystemError* error) {
  *made = nullptr;
  *error = SystemError{};
  // Zeroed: the state is all zero as the static one is at load.
  auto* instance = static_cast<RunSlot*>(allocatePages(sizeof(RunSlot)));
  if (instance == nullptr) return OPEN_NO_MEMORY;
  AnalysisState* state = &instance->state;
  if (initProcessWatch(&instance->watch) != 0) {
    freePages(instance, sizeof(RunSlot));
    return OPEN_NO_MEMORY;
  }
  state->settings.watch = &instance->watch;
  state->settings.ownGroup = true;
  state->settings.timeLimit = settings.timeLimit;
  state->settings.standardStreams = settings.standardStreams;
  OpenFailure failure = OPEN_MADE;
  if ((*error = nativeError(openWorkFolder(&state->settings.folder, settings.folder))).code != 0) {
    failure = OPEN_BAD_FOLDER;
  } else if (settings.words != nullptr) {
    failure = takeWords(instance, settings.words, settings.wordsLength, settings.run, settings.standardStreams);
  } else if (settings.commandLine != nullptr) {
    const std::size_t length = std::strlen(settings.commandLine);
    // At most 259 bytes, as trelk.ini's first line may be.
    if (length > PATH_BUFFER_SIZE - 2) {
      failure = OPEN_LONG_COMMAND_LINE;
    } else {
      std::memcpy(state->settings.commandLine, settings.commandLine, length + 1);
    }
  } else if (loadCommandLine(state) == 1 && state->settings.commandLineTooLong) {
    failure = OPEN_LONG_COMMAND_LINE;
  } else {
#ifdef _WIN32
    // trelk.ini is in the ANSI code page; an instance's names are UTF-8.
    wchar_t wide[PATH_BUFFER_SIZE];
    const int units = MultiByteToWideChar(CP_ACP, 0, state->settings.commandLine, -1, wide, PATH_BUFFER_SIZE);
    char utf8[PATH_BUFFER_SIZE];
    const int bytes = units > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, PATH_BUFFER_SIZE, nullptr, nullptr)
                                : 0;
    if (bytes <= 0) {
      failure = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? OPEN_LONG_COMMAND_LINE : OPEN_BAD_COMMAND_LINE;
    } else {
      std::memcpy(state->settings.commandLine, utf8, static_cast<std::size_t>(bytes));
    }
#endif
  }
  if (failure == OPEN_MADE && state->settings.words == nullptr) {
    // At most 259 bytes renamed too.
    switch (renameWorkFilesForRun(state->settings.commandLine, PATH_BUFFER_SIZE - 1, settings.run)) {
      case RunRename::RENAMED:
        break;
      case RunRename::TOO_LONG:
        failure = OPEN_LONG_COMMAND_LINE;
        break;
      case RunRename::MOVED:
        failure = OPEN_UNRENAMABLE_FILES;
        break;
    }
  }
  if (failure == OPEN_MADE && state->settings.words == nullptr) {
    char input[PATH_BUFFER_SIZE] = {};
    extractOptionValue(input, state->settings.commandLine, WORK_OPTIONS[0]);
    if (input[0] == '\0') failure = OPEN_NO_INPUT_FILE;
  }
  if (failure == OPEN_MADE) {
    ProcessFolder folder;
#ifdef _WIN32
    folder.path = state->settings.folder.path;
#else
    folder.descriptor = state->settings.folder.descriptor;
    folder.path = state->settings.folder.path;
#endif
    *error = nativeError(state->settings.words != nullptr ? findProgramNamed(state->settings.words[0], folder)
                                                          : findProgramOf(state->settings.commandLine, folder));
    if (error->code != 0) failure = OPEN_NO_PROGRAM;
  }
  if (settings.takenCommandLine != nullptr && settings.words == nullptr) {
    std::memcpy(settings.takenCommandLine, state->settings.commandLine, PATH_BUFFER_SIZE);
  }
  if (failure != OPEN_MADE) {
    freeInstance(instance);
    return failure;
  }
  *made = instance;
  return OPEN_MADE;
}

namespace {

#ifdef _WIN32
// length bytes of UTF-8 (zeros included) as UTF-16 units into to, which
// has room for capacity (0: only counted): their count, 0 for none, -1 for
// bytes that are no UTF-8.
int wideUnits(const char* from, std::size_t length, wchar_t* to, int capacity) {
  if (length == 0) return 0;
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, from, static_cast<int>(length), to, capacity);
  return units > 0 ? units : -1;
}
#endif

}  // namespace

bool setInstanceConsole(RunSlot* instance, const char* outputTo, bool outputAppends, const char* errorTo,
                        bool errorAppends, const char* environment, std::size_t environmentLength) {
  std::free(instance->consoleBlock);
  instance->consoleBlock = nullptr;
  instance->console = ProcessConsole{};
  instance->state.settings.console = nullptr;
  if (outputTo == nullptr && errorTo == nullptr && environment == nullptr) return true;
  const std::size_t outputLength = outputTo != nullptr ? std::strlen(outputTo) + 1 : 0;
  const std::size_t errorLength = errorTo != nullptr ? std::strlen(errorTo) + 1 : 0;
#ifdef _WIN32
  const int outputUnits = wideUnits(outputTo, outputLength, nullptr, 0);
  const int errorUnits = wideUnits(errorTo, errorLength, nullptr, 0);
  const int environmentUnits = wideUnits(environment, environmentLength, nullptr, 0);
  if (outputUnits < 0 || errorUnits < 0 || environmentUnits < 0) return false;
  // An environment block ends in a second zero; an empty one is two zeros.
  const int blockEnd = environment != nullptr ? (environmentUnits == 0 ? 2 : 1) : 0;
  const std::size_t units = static_cast<std::size_t>(outputUnits + errorUnits + environmentUnits + blockEnd);
  auto* block = static_cast<wchar_t*>(std::calloc(units, sizeof(wchar_t)));
  if (block == nullptr) return false;
  wchar_t* at = block;
  if (outputTo != nullptr) {
    wideUnits(outputTo, outputLength, at, outputUnits);
    instance->console.outputTo = at;
    at += outputUnits;
  }
  if (errorTo != nullptr) {
    wideUnits(errorTo, errorLength, at, errorUnits);
    instance->console.errorTo = at;
    at += errorUnits;
  }
  if (environment != nullptr) {
    wideUnits(environment, environmentLength, at, environmentUnits);
    instance->console.environment = at;
  }
#else
  std::size_t variables = 0;
  for (std::size_t i = 0; i < environmentLength; ++i) variables += environment[i] == '\0' ? 1 : 0;
  const std::size_t words = environment != nullptr ? variables + 1 : 0;
  const std::size_t size = words * sizeof(char*) + outputLength + errorLength + environmentLength;
  auto* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return false;
  auto** pointers = reinterpret_cast<char**>(block);
  char* at = block + words * sizeof(char*);
  if (outputTo != nullptr) {
    std::memcpy(at, outputTo, outputLength);
    instance->console.outputTo = at;
    at += outputLength;
  }
  if (errorTo != nullptr) {
    std::memcpy(at, errorTo, errorLength);
    instance->console.errorTo = at;
    at += errorLength;
  }
  if (environment != nullptr) {
    std::memcpy(at, environment, environmentLength);
    std::size_t word = 0;
    for (std::size_t start = 0, i = 0; i < environmentLength; ++i) {
      if (at[i] != '\0') continue;
      pointers[word++] = at + start;
      start = i + 1;
    }
    pointers[word] = nullptr;
    instance->console.environment = pointers;
  }
#endif
  instance->console.outputAppends = outputAppends;
  instance->console.errorAppends = errorAppends;
  instance->consoleBlock = block;
  instance->state.settings.console = &instance->console;
  return true;
}

bool shareInstanceLock(RunSlot* instance, RunSlot* other) {
  FileLock& theirs = other->state.run.inputLock;
  if (theirs.share == nullptr && (theirs.share = makeFileLockShare()) == nullptr) return false;
  if (instance->state.run.inputLock.share == theirs.share) return true;
  if (instance->state.run.inputLock.share != nullptr) return false;
  joinFileLockShare(theirs.share);
  instance->state.run.inputLock.share = theirs.share;
  return true;
}

void setInstanceRefusesFoundFiles(RunSlot* instance, bool refuses) {
  instance->state.settings.refusesFoundFiles = refuses;
}

void setInstanceConsoleKept(RunSlot* instance, bool output, bool error) {
  instance->state.settings.consoleKept[0] = output;
  instance->state.settings.consoleKept[1] = error;
}

void freeInstance(RunSlot* instance) {
  if (instance == nullptr) return;
  releaseOutput(&instance->state, WorkFiles::KEPT);
  closeRunConsoles(&instance->state);
  releaseRunBuffers(&instance->state);
  if (instance->state.run.inputLock.share != nullptr) leaveFileLockShare(instance->state.run.inputLock.share);
  std::free(instance->consoleBlock);
  std::free(instance->wordsBlock);
  closeWorkFolder(&instance->state.settings.folder);
  destroyProcessWatch(&instance->watch);
  freePages(instance, sizeof(RunSlot));
}

namespace {

// Clears what the last run left and takes the text's first chunk: false,
// with the failure noted, when the text cannot be had.
bool startRun(RunSlot* instance, const TextSource& text) {
  instance->state.outcome.exitStatusKnown = false;
  instance->state.outcome.signal = 0;
  instance->failure[0] = '\0';
  instance->errorTextLength = 0;
  instance->consoleTailLength = 0;
  if (!holdRunBuffers(&instance->state)) {
    noteFailure(instance, "No memory for the run's buffers");
    return false;
  }
  if (startText(text, &instance->state.run.input)) return true;
  noteFailure(instance, "The text could not be had");
  return false;
}

}  // namespace

FailureReason beginWithInstance(RunSlot* instance, const TextSource& text, ProcessWaiter* waiter,
                                 std::uint64_t run, const StopCheck& stopCheck) {
  AnalysisState* state = &instance->state;
  if (!startRun(instance, text)) return REASON_INPUT;
  const RunOutcome outcome = beginAnalysis(state, text, run, &instance->started, stopCheck);
  if (outcome != RUN_READY) return failedRun(instance, outcome);
  instance->waitError = 0;
  // A caller without a waiter waits for the end itself (awaitInstanceRun).
  if (waiter == nullptr) return REASON_NONE;
  // Without the waiter's word the run cannot be waited for: it is ended
  // with all it started, and fails as a start that failed.
  if (const int error = watchProcessEnd(waiter, instance->started, run)) {
    endStartedProcess(&instance->watch, run, true);
    endAnalysis(state, &instance->started);
    state->outcome.error = nativeError(error);
    return failedRun(instance, RUN_START_FAILED);
  }
  return REASON_NONE;
}

void awaitInstanceRun(RunSlot* instance, std::uint64_t run, const StopCheck& stopCheck) {
  instance->waitError = awaitStartedProcess(instance->started, &instance->watch, run, stopCheck);
}

FailureReason finishWithInstance(RunSlot* instance) {
  const int waitError = instance->waitError;
  instance->waitError = 0;
  return finishedRun(instance, endAnalysis(&instance->state, &instance->started, waitError));
}

void endInstanceRun(RunSlot* instance, std::uint64_t run, bool interrupted) {
  endStartedProcess(&instance->watch, run, interrupted);
}

namespace {

// What a run that has ended hands on: its failure, or its error text and
// output opened.
FailureReason finishedRun(RunSlot* instance, RunOutcome outcome) {
  AnalysisState* state = &instance->state;
  if (outcome != RUN_DONE) return failedRun(instance, outcome);
  keepErrorText(instance);
  keepConsoleTail(instance);
  // Kept alone, the console files are read to their end now.
  if (!state->settings.consoleLines[0] && !state->settings.consoleLines[1]) closeRunConsoles(state);
  if (state->run.outputPath[0] == '\0') {
    releaseOutput(state, WorkFiles::REMOVED);
    return REASON_NONE;
  }
  const int error = openOutput(state);
  if (error == 0) return REASON_NONE;
  char reason[256];
  describeSystemError(errnoError(error), reason, sizeof reason);
  char tail[520];
  describeConsoleTail(instance, tail, sizeof tail);
  char line[300];
  quoteCommandLine(state, line, sizeof line);
  noteFailure(instance, "No output \"%s\": %s (exit status %d%s%.*s) from \"%s\"%s%s", state->run.outputPath, reason,
              getAnalysisExitStatus(state), instance->errorTextLength > 0 ? "; " : "",
              firstErrorLineLength(instance), instance->errorText, line,
              tail[0] != '\0' ? "; its standard output, which exchange(STANDARD_STREAMS) takes for the result,"
                                 " ended with "
                               : "",
              tail);
  releaseOutput(state, WorkFiles::REMOVED);
  return REASON_OUTPUT;
}

}  // namespace

long readInstanceOutput(RunSlot* instance, std::size_t capacity, const char** bytes) {
  AnalysisState* state = &instance->state;
  *bytes = state->output.buffer.bytes;
  // No run since its buffers were freed: no output either.
  if (*bytes == nullptr) return 0;
  if (capacity > RESULT_BUFFER_SIZE) capacity = RESULT_BUFFER_SIZE;
  // An output that is named but no longer open is no end of it.
  if (state->output.stream == nullptr && state->run.outputPath[0] != '\0') {
    noteFailure(instance, "The output \"%s\" was closed before its end", state->run.outputPath);
    releaseOutput(state, WorkFiles::REMOVED);
    return -1;
  }
  const long got = readOutputBytes(state, state->output.buffer.bytes, capacity);
  if (got >= 0) return got;
  char reason[256];
  describeSystemError(state->outcome.error, reason, sizeof reason);
  noteFailure(instance, "Cannot read the output \"%s\": %s", state->run.outputPath, reason);
  releaseOutput(state, WorkFiles::REMOVED);
  return -1;
}

const char* instanceCommandLine(const RunSlot* instance) { return instance->state.settings.commandLine; }

bool instanceRunEnded(const RunSlot* instance) { return startedProcessEnded(instance->started); }

const char* instanceFailure(const RunSlot* instance) { return instance->failure; }

const char* instanceErrorText(const RunSlot* instance, int* length) {
  *length = instance->errorTextLength;
  return instance->errorText;
}

int instanceExitStatus(const RunSlot* instance) { return getAnalysisExitStatus(&instance->state); }

int instanceSignal(const RunSlot* instance) {
  return instance->state.outcome.exitStatusKnown ? instance->state.outcome.signal : 0;
}

FailureReason failInstanceOnExit(RunSlot* instance) {
  AnalysisState* state = &instance->state;
  char line[640];
  quoteCommandLine(state, line, sizeof line);
  const int errorLength = firstErrorLineLength(instance);
  const char* separator = errorLength > 0 ? ": " : "";
  const int signal = instanceSignal(instance);
  if (signal != 0) {
    const char* name = signalName(signal);
    noteFailure(instance, "Signal %d%s%s%s ended \"%s\" (exit status %d)%s%.*s", signal, name != nullptr ? " (" : "",
                name != nullptr ? name : "", name != nullptr ? ")" : "", line, getAnalysisExitStatus(state), separator,
                errorLength, instance->errorText);
  } else {
    noteFailure(instance, "Exit status %d from \"%s\"%s%.*s", getAnalysisExitStatus(state), line, separator,
                errorLength, instance->errorText);
  }
  releaseOutput(state, WorkFiles::REMOVED);
  return REASON_EXIT_STATUS;
}

std::size_t instanceQuotedCommandLine(const RunSlot* instance, char* text, std::size_t size) {
  return quoteCommandLine(&instance->state, text, size);
}

void discardInstanceOutput(RunSlot* instance) { releaseOutput(&instance->state, WorkFiles::REMOVED); }

void stopInstance(RunSlot* instance) { stopProcess(&instance->watch); }

void setInstanceConsoleLines(RunSlot* instance, bool output, bool error) {
  instance->state.settings.consoleLines[0] = output;
  instance->state.settings.consoleLines[1] = error;
}

long readInstanceConsole(RunSlot* instance, int which, char* bytes, std::size_t capacity) {
  if (which != 0 && which != 1) return -1;
  return readRunConsole(&instance->state, which, bytes, capacity);
}

void closeInstanceConsoles(RunSlot* instance) { closeRunConsoles(&instance->state); }

void idleInstance(RunSlot* instance) {
  if (instance->state.output.stream == nullptr) releaseRunBuffers(&instance->state);
}

