// Option extraction over arbitrary command lines: the first byte picks the
// option, the rest is the command line. The value must be what a plain
// word-by-word reading gives: empty, or the word after the first occurrence of
// the option that a blank follows; never longer than the command line.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis_state.h"
#include "work_paths.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// None of these options can overlap itself, so "the first occurrence that a
// blank follows" is simply the first such position.
std::string expectedValue(const std::string& commandLine, const std::string& option) {
  for (std::size_t i = 0; i + option.size() < commandLine.size(); ++i) {
    if (commandLine.compare(i, option.size(), option) != 0) continue;
    std::size_t p = i + option.size();
    if (!isBlank(commandLine[p])) continue;
    while (p < commandLine.size() && isBlank(commandLine[p])) ++p;
    std::size_t end = p;
    while (end < commandLine.size() && !isBlank(commandLine[end])) ++end;
    return commandLine.substr(p, end - p);
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const options[] = {"-i", "-o", "-e", "-", "-ib"};
  const std::string option = options[data[0] % 5];
  std::string commandLine(reinterpret_cast<const char*>(data + 1), size - 1);
  commandLine.resize(std::min({commandLine.find('\0'), commandLine.size(),
                               PATH_BUFFER_SIZE - 2}));
  char destination[PATH_BUFFER_SIZE] = {};
  extractOptionValue(destination, commandLine.c_str(), option.c_str());
  const std::string value = destination;
  if (value.size() > commandLine.size()) std::abort();
  if (value != expectedValue(commandLine, option)) std::abort();
  return 0;
}
