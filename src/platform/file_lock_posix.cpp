// The lock across processes on POSIX systems: flock on a descriptor of the
// folder that holds the file. The release unlocks it; short of that, the
// kernel drops it when the last descriptor of that open folder goes: this
// process's, and the one that a start hands to the analyser (and the
// analyser to what it starts), so that the guard lasts as long as any
// process of the run when the host is killed meanwhile.
// A folder, unlike the file, cannot be removed or renamed from under it by
// an analyser that removes its input once read.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "file_lock.h"

struct FileLockShare {
  pthread_mutex_t mutex;
  int members;  // the locks that joined it
  int holders;  // the locks held through it now
  FileLock lock;
};

namespace {

// Opens the folder that holds path, close-on-exec, never as descriptor 3.
int openLockedFolder(int folder, const char* path) {
  const char* base = nullptr;
  const int descriptor = openHoldingFolder(folder, path, O_RDONLY, &base);
  if (descriptor != 3) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 4);
  const int error = errno;
  close(descriptor);
  errno = error;
  return moved;
}

}  // namespace

namespace {

FileLockResult takeOwnLock(const WorkFolder& workFolder, const char* path, FileLock* lock);
void releaseOwnLock(FileLock* lock);

FileLockResult takeSharedLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  FileLockShare* share = lock->share;
  pthread_mutex_lock(&share->mutex);
  FileLockResult result = FILE_LOCK_TAKEN;
  if (share->holders == 0) result = takeOwnLock(workFolder, path, &share->lock);
  if (result == FILE_LOCK_TAKEN || result == FILE_LOCK_UNSUPPORTED) {
    ++share->holders;
    lock->descriptor = share->lock.held ? share->lock.descriptor : -1;
    lock->held = true;
  }
  const int error = errno;
  pthread_mutex_unlock(&share->mutex);
  errno = error;
  return result;
}

void releaseSharedLock(FileLock* lock) {
  FileLockShare* share = lock->share;
  pthread_mutex_lock(&share->mutex);
  lock->held = false;
  if (--share->holders == 0) releaseFileLock(&share->lock);
  pthread_mutex_unlock(&share->mutex);
}

}  // namespace

FileLockShare* makeFileLockShare() {
  auto* share = static_cast<FileLockShare*>(std::calloc(1, sizeof(FileLockShare)));
  if (share == nullptr) return nullptr;
  if (pthread_mutex_init(&share->mutex, nullptr) != 0) {
    std::free(share);
    return nullptr;
  }
  share->members = 1;
  return share;
}

void joinFileLockShare(FileLockShare* share) {
  pthread_mutex_lock(&share->mutex);
  ++share->members;
  pthread_mutex_unlock(&share->mutex);
}

void leaveFileLockShare(FileLockShare* share) {
  pthread_mutex_lock(&share->mutex);
  const bool last = --share->members == 0;
  pthread_mutex_unlock(&share->mutex);
  if (!last) return;
  releaseFileLock(&share->lock);
  pthread_mutex_destroy(&share->mutex);
  std::free(share);
}

FileLockResult takeFileLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  if (lock->share != nullptr) return takeSharedLock(workFolder, path, lock);
  return takeOwnLock(workFolder, path, lock);
}

void releaseFileLock(FileLock* lock) {
  if (!lock->held) return;
  if (lock->share != nullptr) {
    releaseSharedLock(lock);
    return;
  }
  releaseOwnLock(lock);
}

namespace {

FileLockResult takeOwnLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  const int descriptor = openLockedFolder(folderDescriptor(workFolder), path);
  if (descriptor == -1) return FILE_LOCK_FAILED;
  int locked;
  do {
    locked = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked == -1 && errno == EINTR);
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

void releaseOwnLock(FileLock* lock) {
  // Unlocked first, for every copy of the descriptor at once: a program that
  // another thread of this process (or the JVM) starts holds a copy of each
  // descriptor from its start until its exec closes the close-on-exec ones,
  // and a lock that only went with its last descriptor would stay held by
  // that copy meanwhile.
  flock(lock->descriptor, LOCK_UN);
  close(lock->descriptor);
  lock->held = false;
}

}  // namespace
