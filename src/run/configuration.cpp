// Set-up: the analyser command line from the configuration file or the
// default.
#include "configuration.h"

#include <cstdio>
#include <cstring>

#include "analysis_state.h"
#include "file_guard.h"
#include "work_folder.h"

const char CONFIGURATION_FILE_NAME[] = "trelk.ini";
const char DEFAULT_COMMAND_LINE[] =
    "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt";

// Drops the line end that a line read keeps: an LF, and a CR before it, so
// that a trelk.ini written on either platform names the same files.
static void stripLineEnd(char* line) {
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
}

// Whether a first line that filled the whole read goes on past it: its
// line end (LF, or CR LF) does not count.
static bool goesOn(std::FILE* file, const char* line) {
  if (std::strlen(line) < LINE_READ_LIMIT - 1 || std::strchr(line, '\n') != nullptr) return false;
  const int next = std::fgetc(file);
  if (next == EOF || next == '\n') return false;
  return next != '\r' || std::fgetc(file) != '\n';
}

int loadCommandLine(AnalysisState* state) {
  std::memset(state->settings.commandLine, 0, PATH_BUFFER_SIZE);
  state->settings.commandLineTooLong = false;
  {
    std::FILE* opened = nullptr;
    openInFolder(state->settings.folder, CONFIGURATION_FILE_NAME, WORK_FILE_READ, &opened);
    FileGuard file(opened);
    if (file) {
      char line[LINE_READ_LIMIT] = {};
      if (std::fgets(line, LINE_READ_LIMIT, file.get()) != nullptr) {
        // A line cut at the limit would name files that nobody meant.
        state->settings.commandLineTooLong = goesOn(file.get(), line);
        stripLineEnd(line);
        std::strcpy(state->settings.commandLine, line);
      }
    }
  }
  if (state->settings.commandLine[0] != '\0') return 1;
  std::memcpy(state->settings.commandLine, DEFAULT_COMMAND_LINE,
              sizeof DEFAULT_COMMAND_LINE);
  return 0;
}
