// Console files on POSIX systems: an unnamed file of the folder (O_TMPFILE,
// Linux 3.11), else a name of its own made with O_EXCL and removed at once.
#include "console_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>


int openConsoleFile(const WorkFolder& folder, const char* name, ConsoleFile* file) {
  *file = ConsoleFile{nullptr, 0};
  const int at = folder.own ? folder.descriptor : AT_FDCWD;
  int descriptor = -1;
#ifdef O_TMPFILE
  descriptor = openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (descriptor < 0) {
    descriptor = openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno;
    if (unlinkat(at, name, 0) != 0) {
      const int error = errno;
      close(descriptor);
      return error;
    }
  }
  file->writer = fdopen(descriptor, "r+b");
  if (file->writer == nullptr) {
    const int error = errno;
    close(descriptor);
    return error;
  }
  return 0;
}

long readConsoleFile(ConsoleFile* file, char* into, std::size_t capacity) {
  if (file->writer == nullptr) return -1;
  ssize_t got;
  do {
    got = pread(fileno(file->writer), into, capacity, static_cast<off_t>(file->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  file->offset += got;
  return static_cast<long>(got);
}

void closeConsoleFile(ConsoleFile* file) {
  if (file->writer != nullptr) std::fclose(file->writer);
  *file = ConsoleFile{nullptr, 0};
}
