// A new, empty folder of the tests' own under the system's temporary folder.
// Its name is unique, so that test runs side by side (two build folders, say)
// never share or wipe each other's files.
#ifndef QUENDRIX_SCRATCH_FOLDER_H
#define QUENDRIX_SCRATCH_FOLDER_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

inline std::filesystem::path makeScratchFolder(std::string label) {
  namespace fs = std::filesystem;
  for (char& c : label) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  std::random_device random;
  for (;;) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    const fs::path folder = fs::temp_directory_path() / ("quendrix-" + label + "-" + suffix);
    if (fs::create_directory(folder)) return folder;  // false: taken already
  }
}

// Makes a scratch folder the current directory for the rest of the process,
// and removes it, with whatever is left in it, when the process exits.
inline void enterScratchFolder(const std::string& label) {
  static std::filesystem::path folder;
  folder = makeScratchFolder(label);
  std::filesystem::current_path(folder);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::current_path(folder.parent_path(), ignored);
    std::filesystem::remove_all(folder, ignored);
  });
}

#endif
