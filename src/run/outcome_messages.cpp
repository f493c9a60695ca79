// The outcomes' words, in one table.
#include "outcome_messages.h"

#include <cstdio>
#include <cstring>

#include "command_words.h"
#include "system_error.h"

namespace {

// The most bytes of a command line that a message quotes.
constexpr std::size_t FAILURE_LINE_SIZE = 640;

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

// A work file of the run's that was there before it: the user's, left as
// it is.
constexpr const char* FOUND_FILE =
    "The work file \"%s\" is there already, and the library did not make it: it is left as it is, and the run"
    " fails before writing anything. The words after -i, -o and -e name work files, which every run writes and"
    " removes; placeholders ({input}, {output}, {error}) name work files that the library makes itself";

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
    // Only an instance refuses a file that it finds; the static API writes
    // over it, as it always did.
    {RUN_INPUT_FOUND,
     {Subject::INPUT_PATH, FOUND_FILE},
     {Subject::INPUT_PATH, nullptr}},
    {RUN_OUTPUT_FOUND,
     {Subject::OUTPUT_PATH, FOUND_FILE},
     {Subject::OUTPUT_PATH, nullptr}},
    {RUN_ERROR_FILE_FOUND,
     {Subject::ERROR_PATH, FOUND_FILE},
     {Subject::ERROR_PATH, nullptr}},
};

const char* subjectText(const AnalysisState* state, Subject subject) {
  switch (subject) {
    case Subject::INPUT_PATH:
      return state->run.inputPath;
    case Subject::OUTPUT_PATH:
      return state->run.outputPath;
    default:
      return state->run.errorPath;
  }
}

}  // namespace

namespace {

// Whether a POSIX shell reads c as itself in a word out of quotes: letters,
// digits, a few marks, and every byte of a character beyond ASCII.
bool isPlainInWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::strchr("_@%+=:,./-", c) != nullptr;
}

// Appends word, quoted where it needs it, at *at in text (size bytes, one
// kept for the zero): false where it does not fit.
bool appendQuoted(const char* word, char* text, std::size_t size, std::size_t* at) {
  bool plain = word[0] != '\0';
  for (const char* c = word; *c != '\0' && plain; ++c) plain = isPlainInWord(static_cast<unsigned char>(*c));
  auto put = [&](const char* bytes, std::size_t count) {
    if (*at + count >= size) return false;
    std::memcpy(text + *at, bytes, count);
    *at += count;
    return true;
  };
  if (plain) return put(word, std::strlen(word));
  if (!put("'", 1)) return false;
  for (const char* c = word; *c != '\0'; ++c) {
    if (!(*c == '\'' ? put("'\\''", 4) : put(c, 1))) return false;
  }
  return put("'", 1);
}

}  // namespace

std::size_t quoteCommandLine(const AnalysisState* state, char* text, std::size_t size) {
  if (size == 0) return 0;
  text[0] = '\0';
  CommandWords split;
  char* const* words = state->settings.words;
  if (words == nullptr) {
    if (!splitCommandWords(state->settings.commandLine, &split)) return 0;
    words = split.words;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; words[i] != nullptr; ++i) {
    const std::size_t before = at;
    const bool room = i == 0 || at + 1 < size;
    if (room && i > 0) text[at++] = ' ';
    if (room && appendQuoted(words[i], text, size, &at)) continue;
    // Cut after the last whole word.
    at = before;
    const char* cut = i == 0 ? "..." : " ...";
    const std::size_t length = std::strlen(cut);
    if (at + length < size) {
      std::memcpy(text + at, cut, length);
      at += length;
    }
    break;
  }
  text[at] = '\0';
  return at;
}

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
    // An instance quotes the words as a shell reads them; the static API
    // prints its line as it always did.
    char quoted[FAILURE_LINE_SIZE];
    const char* line = state->settings.commandLine;
    if (face == MessageFace::INSTANCE) {
      quoteCommandLine(state, quoted, sizeof quoted);
      line = quoted;
    }
    // A format takes the arguments that it names and leaves the rest.
    switch (message.subject) {
      case Subject::LIMIT_THEN_COMMAND_LINE:
        std::snprintf(text, size, message.format, state->settings.timeLimit, line);
        break;
      case Subject::COMMAND_LINE_BYTES:
        std::snprintf(text, size, message.format, static_cast<int>(PATH_BUFFER_SIZE) - 2);
        break;
      case Subject::COMMAND_LINE:
        std::snprintf(text, size, message.format, line, cause);
        break;
      default:
        std::snprintf(text, size, message.format, subjectText(state, message.subject), cause);
        break;
    }
    return true;
  }
  return false;
}
