// FileGuard, so that every path closes the streams it opened, and the modes
// in which the library opens its files.
#ifndef QUENDRIX_FILE_GUARD_H
#define QUENDRIX_FILE_GUARD_H

#include <cstdio>

// Every file the library opens is kept from the programs that the host
// starts while it is open: close-on-exec with glibc ("e"), not inheritable
// with msvcrt ("N"). An inherited handle would keep a work file from being
// removed on Windows, and give another program the host's files.
#ifdef _WIN32
#define QUENDRIX_NOT_INHERITED "N"
#else
#define QUENDRIX_NOT_INHERITED "e"
#endif
constexpr char READ_TEXT[] = "r" QUENDRIX_NOT_INHERITED;
constexpr char WRITE_TEXT[] = "w" QUENDRIX_NOT_INHERITED;
constexpr char APPEND_TEXT[] = "a" QUENDRIX_NOT_INHERITED;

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
