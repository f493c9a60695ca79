// Owners for what the library takes, so that every path gives it back.
#ifndef QUENDRIX_JNI_GUARDS_H
#define QUENDRIX_JNI_GUARDS_H

#include <cstdio>
#include <cstdlib>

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

// Owns a malloc'd buffer and frees it when it goes out of scope.
template <typename T>
class HeapBuffer {
 public:
  explicit HeapBuffer(T* data) : data_(data) {}
  ~HeapBuffer() { std::free(data_); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;

  T* get() const { return data_; }
  T* release() {
    T* data = data_;
    data_ = nullptr;
    return data;
  }

 private:
  T* data_;
};

#endif
