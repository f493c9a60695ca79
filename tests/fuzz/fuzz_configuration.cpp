// Reading trelk.ini over arbitrary bytes: the command line is the first line,
// at most 259 bytes, up to its first zero byte, without its LF and a CR before
// it; the default when that leaves nothing. Every byte after it is zero.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis_state.h"
#include "static_state.h"
#include "configuration.h"
#include "scratch_folder.h"

namespace {

std::string expectedCommandLine(std::string bytes) {
  const std::size_t lf = bytes.find('\n');
  if (lf != std::string::npos) bytes.resize(lf + 1);
  bytes.resize(std::min<std::size_t>(bytes.size(), LINE_READ_LIMIT - 1));
  bytes.resize(std::min(bytes.find('\0'), bytes.size()));
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterScratchFolder("fuzz-configuration");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(CONFIGURATION_FILE_NAME, "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  std::memset(staticState()->settings.commandLine, 0x55, PATH_BUFFER_SIZE);

  const int result = loadCommandLine(staticState());
  std::string expected =
      expectedCommandLine(std::string(reinterpret_cast<const char*>(data), size));
  if ((result == 1) == expected.empty()) std::abort();
  if (expected.empty()) expected = DEFAULT_COMMAND_LINE;
  if (expected != staticState()->settings.commandLine) std::abort();
  for (std::size_t i = expected.size(); i < PATH_BUFFER_SIZE; ++i) {
    if (staticState()->settings.commandLine[i] != 0) std::abort();
  }
  return 0;
}
