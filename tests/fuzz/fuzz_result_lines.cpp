// The result line reader over arbitrary output bytes, checking the line rule:
// the pieces put together give back the bytes, every piece holds at most 259
// bytes, only a piece's last byte may be an LF, a piece without one is full
// unless it is the last, and at the end the work files are gone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis_run.h"
#include "analysis_state.h"
#include "static_state.h"
#include "result_retrieval.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterScratchFolder("fuzz-result-lines");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen("out.txt", "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  resetStaticState();
  // As a run makes them.
  if (!holdRunBuffers(staticState())) std::abort();
  std::strcpy(staticState()->run.outputPath, "out.txt");
  std::strcpy(staticState()->run.errorPath, "err.txt");

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string joined;
  char line[LINE_READ_LIMIT];
  bool previousWasShort = false;
  for (int length; (length = readResultPiece(staticState(), line)) >= 0;) {
    if (length == 0 || length > LINE_READ_LIMIT - 1) std::abort();
    if (previousWasShort) std::abort();  // only the last piece may be short
    const void* lf = std::memchr(line, '\n', static_cast<std::size_t>(length));
    if (lf != nullptr && lf != line + length - 1) std::abort();
    previousWasShort = lf == nullptr && length < LINE_READ_LIMIT - 1;
    joined.append(line, static_cast<std::size_t>(length));
    if (joined.size() > bytes.size()) std::abort();
  }
  if (joined != bytes) std::abort();
  if (staticState()->output.stream != nullptr) std::abort();
  if (staticState()->run.outputPath[0] != '\0' || access("out.txt", F_OK) == 0) std::abort();
  return 0;
}
