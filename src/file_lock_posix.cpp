// The lock across processes on POSIX systems: flock on a descriptor of the
// file, which the kernel drops when the last descriptor of that open file
// goes, at the latest when the process ends.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_lock.h"
#include "glibc_floor.h"

namespace {

// Whether path still names the file open at descriptor: another process may
// have removed it, and made a new one under that name, between our open and
// our lock.
bool namesOpenFile(int folder, const char* path, int descriptor) {
  struct stat named;
  struct stat open;
  return statInFolder(folder, path, &named) == 0 && statOfDescriptor(descriptor, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Each try follows a removal of the file by another process, which then
// held the lock; a run of such removals that lasts this long is taken as
// contention.
constexpr int LOCK_TRIES = 16;

}  // namespace

FileLockResult takeFileLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  const int folder = folderDescriptor(workFolder);
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    // Read and write, as the file is written next: a folder or a file that
    // may not be written fails here as it would there, and a FIFO does not
    // block the open.
    const int descriptor = openat(folder, path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor == -1) return FILE_LOCK_FAILED;
    int locked;
    do {
      locked = flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked == -1 && errno == EINTR);
    if (locked == -1) {
      const int error = errno;
      close(descriptor);
      errno = error;
      return error == EWOULDBLOCK ? FILE_LOCK_BUSY : FILE_LOCK_FAILED;
    }
    if (namesOpenFile(folder, path, descriptor)) {
      lock->descriptor = descriptor;
      lock->held = true;
      return FILE_LOCK_TAKEN;
    }
    close(descriptor);
  }
  return FILE_LOCK_BUSY;
}

void releaseFileLock(FileLock* lock) {
  if (!lock->held) return;
  close(lock->descriptor);  // closing the only descriptor releases the lock
  lock->held = false;
}
