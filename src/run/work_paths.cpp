// The work-file paths, read from the analyser's own command line (the values
// of its -i, -o and -e options), and their removal.
#include "work_paths.h"

#include <cstdio>
#include <cstring>

#include "analysis_state.h"
#include "command_words.h"
#include "work_folder.h"

namespace {

// Where the value of option lies in commandLine, as extractOptionValue takes
// it: false for none.
bool optionSpan(const char* commandLine, const char* option, std::size_t* start, std::size_t* length) {
  const std::size_t optionLength = std::strlen(option);
  const char* found = std::strstr(commandLine, option);
  while (found != nullptr && !isBlank(found[optionLength])) found = std::strstr(found + optionLength, option);
  if (found == nullptr) return false;
  const char* value = found + optionLength;
  while (isBlank(*value)) ++value;
  std::size_t count = 0;
  while (value[count] != '\0' && !isBlank(value[count])) ++count;
  *start = static_cast<std::size_t>(value - commandLine);
  *length = count;
  return count > 0;
}

#ifdef _WIN32
constexpr bool WORK_FILE_BACKSLASH = true;  // a folder's separator as well as "/"
#else
constexpr bool WORK_FILE_BACKSLASH = false;
#endif

}  // namespace

void extractOptionValue(char* destination, const char* commandLine, const char* option) {
  std::size_t start = 0, length = 0;
  if (option[0] == '\0' || !optionSpan(commandLine, option, &start, &length)) return;
  std::memcpy(destination, commandLine + start, length);
  destination[length] = '\0';
}

bool workFileOfRun(const char* name, std::size_t length, int run, char* into, std::size_t capacity) {
  if (run <= 1) {
    if (length >= capacity) return false;
    std::memmove(into, name, length);
    into[length] = '\0';
    return true;
  }
  std::size_t base = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == '/' || (WORK_FILE_BACKSLASH && name[i] == '\\')) base = i + 1;
  }
  std::size_t at = length;
  for (std::size_t i = length; i > base; --i) {
    if (name[i - 1] == '.') {
      // A dot that starts the name (".hidden") begins no extension.
      if (i - 1 > base) at = i - 1;
      break;
    }
  }
  char number[16];
  const int digits = std::snprintf(number, sizeof number, "-%d", run);
  if (digits <= 0 || length + static_cast<std::size_t>(digits) >= capacity) return false;
  std::memmove(into, name, at);
  std::memcpy(into + at, number, static_cast<std::size_t>(digits));
  std::memcpy(into + at + digits, name + at, length - at);
  into[length + static_cast<std::size_t>(digits)] = '\0';
  return true;
}

RunRename renameWorkFilesForRun(char* commandLine, std::size_t capacity, int run) {
  if (run <= 1) return RunRename::RENAMED;
  // Each value once (-i and -o may name one word), renamed from the line's end.
  std::size_t starts[3], lengths[3];
  bool found[3];
  for (int which = 0; which < 3; ++which) found[which] = optionSpan(commandLine, WORK_OPTIONS[which], &starts[which], &lengths[which]);
  char renamed[WORK_PATH_SIZE];
  std::size_t lineLength = std::strlen(commandLine);
  if (lineLength >= sizeof renamed) return RunRename::TOO_LONG;
  std::memcpy(renamed, commandLine, lineLength + 1);
  bool done[3] = {false, false, false};
  for (int step = 0; step < 3; ++step) {
    int last = -1;
    for (int which = 0; which < 3; ++which) {
      if (!found[which] || done[which]) continue;
      if (last < 0 || starts[which] > starts[last]) last = which;
    }
    if (last < 0) break;
    for (int which = 0; which < 3; ++which) {
      if (found[which] && starts[which] == starts[last]) done[which] = true;
    }
    char name[WORK_PATH_SIZE];
    if (!workFileOfRun(commandLine + starts[last], lengths[last], run, name, sizeof name)) return RunRename::TOO_LONG;
    const std::size_t nameLength = std::strlen(name);
    const std::size_t tail = lineLength - starts[last] - lengths[last];
    if (lineLength - lengths[last] + nameLength >= sizeof renamed) return RunRename::TOO_LONG;
    std::memmove(renamed + starts[last] + nameLength, renamed + starts[last] + lengths[last], tail + 1);
    std::memcpy(renamed + starts[last], name, nameLength);
    lineLength = lineLength - lengths[last] + nameLength;
  }
  // The renamed line must give each option its renamed file, and no option a file it had not.
  for (int which = 0; which < 3; ++which) {
    std::size_t start = 0, length = 0;
    const bool now = optionSpan(renamed, WORK_OPTIONS[which], &start, &length);
    if (!found[which]) {
      if (now) return RunRename::MOVED;
      continue;
    }
    char expected[WORK_PATH_SIZE];
    if (!workFileOfRun(commandLine + starts[which], lengths[which], run, expected, sizeof expected)) {
      return RunRename::TOO_LONG;
    }
    if (!now || length != std::strlen(expected) || std::memcmp(renamed + start, expected, length) != 0) {
      return RunRename::MOVED;
    }
  }
  if (lineLength >= capacity) return RunRename::TOO_LONG;
  std::memcpy(commandLine, renamed, lineLength + 1);
  return RunRename::RENAMED;
}

void deriveWorkPaths(AnalysisState* state) {
  std::memset(state->run.outputPath, 0, WORK_PATH_SIZE);
  std::memset(state->run.inputPath, 0, WORK_PATH_SIZE);
  std::memset(state->run.errorPath, 0, WORK_PATH_SIZE);
  if (state->settings.words != nullptr) {
    // Checked to fit when the instance was made.
    std::strncpy(state->run.inputPath, state->settings.wordPaths[0], WORK_PATH_SIZE - 1);
    std::strncpy(state->run.outputPath, state->settings.wordPaths[1], WORK_PATH_SIZE - 1);
    std::strncpy(state->run.errorPath, state->settings.wordPaths[2], WORK_PATH_SIZE - 1);
    return;
  }
  extractOptionValue(state->run.outputPath, state->settings.commandLine, WORK_OPTIONS[1]);
  extractOptionValue(state->run.inputPath, state->settings.commandLine, WORK_OPTIONS[0]);
  extractOptionValue(state->run.errorPath, state->settings.commandLine, WORK_OPTIONS[2]);
}

void deleteOutputFilesKeepingPaths(AnalysisState* state) {
  // A path that also names the input file is left: writing the input
  // truncates it anyway, and on Windows the input's lock is held through it.
  const char* input = state->run.inputPath;
  if (std::strcmp(state->run.outputPath, input) != 0) deleteInFolder(state->settings.folder, state->run.outputPath);
  if (std::strcmp(state->run.errorPath, input) != 0) deleteInFolder(state->settings.folder, state->run.errorPath);
}
