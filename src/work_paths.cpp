// The work-file paths, read from the analyser's own command line (the values
// of its -i, -o and -e options), and their removal.
#include "work_paths.h"

#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "analysis_state.h"
#include "command_words.h"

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

void deriveWorkPaths() {
  std::memset(analysisState.outputPath, 0, PATH_BUFFER_SIZE);
  std::memset(analysisState.inputPath, 0, PATH_BUFFER_SIZE);
  std::memset(analysisState.errorPath, 0, PATH_BUFFER_SIZE);
  extractOptionValue(analysisState.outputPath, analysisState.commandLine, "-o");
  extractOptionValue(analysisState.inputPath, analysisState.commandLine, "-i");
  extractOptionValue(analysisState.errorPath, analysisState.commandLine, "-e");
}

namespace {

// Deletes the file that path names, never a folder (POSIX's remove would
// take an empty one). A file that is not there, or cannot go, is no error.
void deleteFile(const char* path) {
  if (path[0] == '\0') return;
#ifdef _WIN32
  std::remove(path);  // msvcrt's deletes files only
#else
  unlink(path);
#endif
}

}  // namespace

void removeWorkFile(char* path, std::size_t size) {
  if (path[0] == '\0') return;
  deleteFile(path);
  std::memset(path, 0, size);
}

void removeOutputFiles() {
  // A path that also names the input file is left: the input's lock is
  // held through that very file, and writing the input truncates it anyway.
  const char* input = analysisState.inputPath;
  if (std::strcmp(analysisState.outputPath, input) != 0) deleteFile(analysisState.outputPath);
  if (std::strcmp(analysisState.errorPath, input) != 0) deleteFile(analysisState.errorPath);
}
