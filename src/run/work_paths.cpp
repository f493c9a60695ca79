// The work-file paths, read from the analyser's own command line (the values
// of its -i, -o and -e options), and their removal.
#include "work_paths.h"

#include <cstring>

#include "analysis_state.h"
#include "command_words.h"
#include "work_folder.h"

void extractOptionValue(char* destination, const char* commandLine,
                        const char* option) {
  const std::size_t optionLength = std::strlen(option);
  if (optionLength == 0) return;
  const char* found = std::strstr(commandLine, option);
  // An occurrence counts only when a blank follows it, so "-ib" is no "-i".
  while (found != nullptr && !isBlank(found[optionLength])) {
    found = std::strstr(found + optionLength, option);
  }
  if (found == nullptr) return;
  const char* value = found + optionLength;
  while (isBlank(*value)) ++value;
  std::size_t length = 0;
  while (value[length] != '\0' && !isBlank(value[length])) ++length;
  std::memcpy(destination, value, length);
  destination[length] = '\0';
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
  extractOptionValue(state->run.outputPath, state->settings.commandLine, "-o");
  extractOptionValue(state->run.inputPath, state->settings.commandLine, "-i");
  extractOptionValue(state->run.errorPath, state->settings.commandLine, "-e");
}

void deleteOutputFilesKeepingPaths(AnalysisState* state) {
  // A path that also names the input file is left: writing the input
  // truncates it anyway, and on Windows the input's lock is held through it.
  const char* input = state->run.inputPath;
  if (std::strcmp(state->run.outputPath, input) != 0) deleteInFolder(state->settings.folder, state->run.outputPath);
  if (std::strcmp(state->run.errorPath, input) != 0) deleteInFolder(state->settings.folder, state->run.errorPath);
}
