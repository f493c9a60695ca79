// The word rule of a command line: words are separated by runs of blanks
// (spaces and tabs) and nothing else; there is no quoting and no escaping.
// Shared by the work-file paths and the process start, so that the analyser
// and the library always agree on the words. Knows nothing of the analysis.
#ifndef QUENDRIX_COMMAND_WORDS_H
#define QUENDRIX_COMMAND_WORDS_H

#include <cstddef>
#include <cstring>

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The longest command line that can be split, terminating zero included.
constexpr std::size_t COMMAND_WORDS_CAPACITY = 1024;

// A command line cut into its words, in storage of its own.
struct CommandWords {
  char text[COMMAND_WORDS_CAPACITY];
  char* words[COMMAND_WORDS_CAPACITY / 2 + 1];  // null-terminated
  std::size_t count;
};

// Splits commandLine into split. False when it is too long to hold.
inline bool splitCommandWords(const char* commandLine, CommandWords* split) {
  const std::size_t length = std::strlen(commandLine);
  split->count = 0;
  split->words[0] = nullptr;
  if (length >= sizeof split->text) return false;
  std::memcpy(split->text, commandLine, length + 1);
  char* p = split->text;
  while (*p != '\0') {
    while (isBlank(*p)) *p++ = '\0';
    if (*p == '\0') break;
    split->words[split->count++] = p;
    while (*p != '\0' && !isBlank(*p)) ++p;
  }
  split->words[split->count] = nullptr;
  return true;
}

#endif
