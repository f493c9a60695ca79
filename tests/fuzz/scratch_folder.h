// The file-reading fuzz targets work in a temporary folder of their own,
// removed with the one file they write when the fuzzer exits.
#ifndef QUENDRIX_FUZZ_SCRATCH_FOLDER_H
#define QUENDRIX_FUZZ_SCRATCH_FOLDER_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline void enterScratchFolder(const char* fileWritten) {
  static std::string folder;
  static std::string file;
  char name[] = "/tmp/quendrix-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr || chdir(name) != 0) std::abort();
  folder = name;
  file = fileWritten;
  std::atexit([] {
    std::remove(file.c_str());
    std::remove(folder.c_str());
  });
}

#endif
