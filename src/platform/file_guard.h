// FileGuard, so that every path closes the streams it opened.
#ifndef QUENDRIX_FILE_GUARD_H
#define QUENDRIX_FILE_GUARD_H

#include <cstdio>

// Owns an open C stream and closes it when it goes out of scope.
class FileGuard {
 public:
  explicit FileGuard(std::FILE* file) : file_(file) {}
  ~FileGuard() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Closes now and reports whether the close (and so the last flush) worked.
  bool close() {
    std::FILE* file = file_;
    file_ = nullptr;
    return file != nullptr && std::fclose(file) == 0;
  }

 private:
  std::FILE* file_;
};

#endif
