// The lock across processes on POSIX systems: flock on a descriptor of the
// folder that holds the file. The kernel drops it when the last descriptor
// of that open folder goes: this process's, and the one that a start hands
// to the analyser (and the analyser to what it starts), so that the guard
// lasts as long as any process of the run, a host killed meanwhile or not.
// A folder, unlike the file, cannot be removed or renamed from under it by
// an analyser that removes its input once read.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "file_lock.h"

namespace {

// Opens the folder that holds path, close-on-exec, never as descriptor 3.
int openHoldingFolder(int folder, const char* path) {
  const char* slash = std::strrchr(path, '/');
  int descriptor;
  if (slash == nullptr) {
    descriptor = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (slash == path) {
    descriptor = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    char holding[4096];
    const std::size_t length = static_cast<std::size_t>(slash - path);
    if (length >= sizeof holding) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(holding, path, length);
    holding[length] = '\0';
    descriptor = openat(folder, holding, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (descriptor != 3) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 4);
  const int error = errno;
  close(descriptor);
  errno = error;
  return moved;
}

// A lock let go a moment ago may still be held for a moment: a program
// that another thread of this process (or the JVM) starts holds a copy of
// every descriptor from its start until its exec closes the close-on-exec
// ones. A lock found busy is tried again for this long, in short steps,
// before the answer is busy.
constexpr int BUSY_RETRY_STEPS = 40;
constexpr long BUSY_RETRY_STEP_NS = 500 * 1000;

int lockWithoutWaiting(int descriptor) {
  for (int step = 0;; ++step) {
    const int locked = flock(descriptor, LOCK_EX | LOCK_NB);
    if (locked == 0 || (errno != EINTR && errno != EWOULDBLOCK)) return locked;
    if (errno == EWOULDBLOCK) {
      if (step == BUSY_RETRY_STEPS) return locked;
      const timespec pause{0, BUSY_RETRY_STEP_NS};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

FileLockResult takeFileLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  const int descriptor = openHoldingFolder(folderDescriptor(workFolder), path);
  if (descriptor == -1) return FILE_LOCK_FAILED;
  const int locked = lockWithoutWaiting(descriptor);
  if (locked == 0) {
    lock->descriptor = descriptor;
    lock->held = true;
    return FILE_LOCK_TAKEN;
  }
  const int error = errno;
  close(descriptor);
  errno = error;
  if (error == EWOULDBLOCK) return FILE_LOCK_BUSY;
  if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) return FILE_LOCK_UNSUPPORTED;
  return FILE_LOCK_ERROR;
}

void releaseFileLock(FileLock* lock) {
  if (!lock->held) return;
  close(lock->descriptor);  // the lock goes with the last descriptor of it
  lock->held = false;
}
