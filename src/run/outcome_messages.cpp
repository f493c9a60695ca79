// The outcomes' words, in one table.
#include "outcome_messages.h"

#include <cstdio>

#include "system_error.h"

namespace {

// What a message's first argument is; a message that names the cause has the
// system's words for it as its next.
enum class Subject {
  INPUT_PATH,
  OUTPUT_PATH,
  ERROR_PATH,
  COMMAND_LINE,
  LIMIT_THEN_COMMAND_LINE,  // the time limit in ms, then the command line
  COMMAND_LINE_BYTES,       // the longest command line trelk.ini may hold
};

struct Message {
  Subject subject;
  const char* format;  // null: nothing is said
};

struct OutcomeRow {
  RunOutcome outcome;
  Message instance;
  Message staticApi;
};

// The static API's words are its users' to rely on, byte for byte (some
// without a line end).
constexpr const char* STATIC_INPUT_ERROR = "Input file error";
constexpr const char* STATIC_START_FAILED = "CreateProcess failed: \"%s\"\n";
constexpr const char* STATIC_TIME_LIMIT = "Time limit exceeded: \"%s\"\n";

constexpr OutcomeRow ROWS[] = {
    {RUN_BUSY,
     {Subject::INPUT_PATH, "Input file in use by another process or instance: \"%s\""},
     {Subject::INPUT_PATH, "Input file in use by another process: \"%s\"\n"}},
    {RUN_NO_INPUT,
     {Subject::COMMAND_LINE, "The command line names no input file: \"%s\""},
     {Subject::COMMAND_LINE, STATIC_INPUT_ERROR}},
#ifdef _WIN32
    // The lock is taken on the input file itself.
    {RUN_LOCK_FAILED,
     {Subject::INPUT_PATH, "Cannot open the input file \"%s\": %s"},
     {Subject::INPUT_PATH, STATIC_INPUT_ERROR}},
#else
    {RUN_LOCK_FAILED,
     {Subject::INPUT_PATH, "Cannot open the folder of the input file \"%s\": %s"},
     {Subject::INPUT_PATH, STATIC_INPUT_ERROR}},
#endif
    {RUN_LOCK_ERROR,
     {Subject::INPUT_PATH, "Cannot lock the input file \"%s\": %s"},
     {Subject::INPUT_PATH, "Input file lock failed: \"%s\": %s\n"}},
    {RUN_COMMAND_LINE_TOO_LONG,
     {Subject::COMMAND_LINE_BYTES, "The command line in trelk.ini is longer than %d bytes"},
     {Subject::COMMAND_LINE_BYTES, "Command line in trelk.ini longer than %d bytes\n"}},
    {RUN_INPUT_FAILED,
     {Subject::INPUT_PATH, "Cannot write the input file \"%s\": %s"},
     {Subject::INPUT_PATH, STATIC_INPUT_ERROR}},
    {RUN_OUTPUT_REFUSED,
     {Subject::OUTPUT_PATH, "Cannot use the output file \"%s\": %s"},
     {Subject::OUTPUT_PATH, STATIC_INPUT_ERROR}},
    {RUN_ERROR_FILE_REFUSED,
     {Subject::ERROR_PATH, "Cannot use the error file \"%s\": %s"},
     {Subject::ERROR_PATH, STATIC_INPUT_ERROR}},
    // The static API's caller has the virtual machine's exception.
    {RUN_TEXT_FAILED,
     {Subject::INPUT_PATH, "The text could not be had for the input file \"%s\""},
     {Subject::INPUT_PATH, nullptr}},
    {RUN_START_FAILED,
     {Subject::COMMAND_LINE, "Cannot start \"%s\": %s"},
     {Subject::COMMAND_LINE, STATIC_START_FAILED}},
    // The start's one failure that the static API tells.
    {RUN_WAIT_FAILED,
     {Subject::COMMAND_LINE, "Cannot wait for the end of \"%s\", which was ended: %s"},
     {Subject::COMMAND_LINE, STATIC_START_FAILED}},
    // The static API asks for no console file.
    {RUN_CONSOLE_FAILED,
     {Subject::COMMAND_LINE, "Cannot make a console file for \"%s\" in its folder: %s"},
     {Subject::COMMAND_LINE, STATIC_START_FAILED}},
    {RUN_TIME_LIMIT,
     {Subject::LIMIT_THEN_COMMAND_LINE, "Time limit of %d ms exceeded: \"%s\""},
     {Subject::COMMAND_LINE, STATIC_TIME_LIMIT}},
    // The static API asks no stop check and has no watch: its stops are the
    // limit's.
    {RUN_CANCELLED,
     {Subject::COMMAND_LINE, "Closed while the analyser ran: \"%s\""},
     {Subject::COMMAND_LINE, STATIC_TIME_LIMIT}},
    {RUN_INTERRUPTED,
     {Subject::COMMAND_LINE, "Interrupted while the analyser ran: \"%s\""},
     {Subject::COMMAND_LINE, STATIC_TIME_LIMIT}},
    {RUN_WRITE_INTERRUPTED,
     {Subject::INPUT_PATH, "Interrupted while the input file \"%s\" was written"},
     {Subject::COMMAND_LINE, STATIC_TIME_LIMIT}},
    {RUN_WRITE_CANCELLED,
     {Subject::INPUT_PATH, "Closed while the input file \"%s\" was written"},
     {Subject::COMMAND_LINE, STATIC_TIME_LIMIT}},
};

const char* subjectText(const AnalysisState* state, Subject subject) {
  switch (subject) {
    case Subject::INPUT_PATH:
      return state->run.inputPath;
    case Subject::OUTPUT_PATH:
      return state->run.outputPath;
    case Subject::ERROR_PATH:
      return state->run.errorPath;
    default:
      return state->settings.commandLine;
  }
}

}  // namespace

bool describeOutcome(const AnalysisState* state, RunOutcome outcome, MessageFace face, char* text,
                     std::size_t size) {
  if (size == 0) return false;
  text[0] = '\0';
  for (const OutcomeRow& row : ROWS) {
    if (row.outcome != outcome) continue;
    const Message& message = face == MessageFace::INSTANCE ? row.instance : row.staticApi;
    if (message.format == nullptr) return false;
    char cause[512];
    describeSystemError(state->outcome.error, cause, sizeof cause);
    // A format takes the arguments that it names and leaves the rest.
    switch (message.subject) {
      case Subject::LIMIT_THEN_COMMAND_LINE:
        std::snprintf(text, size, message.format, state->settings.timeLimit, state->settings.commandLine);
        break;
      case Subject::COMMAND_LINE_BYTES:
        std::snprintf(text, size, message.format, static_cast<int>(PATH_BUFFER_SIZE) - 2);
        break;
      default:
        std::snprintf(text, size, message.format, subjectText(state, message.subject), cause);
        break;
    }
    return true;
  }
  return false;
}
