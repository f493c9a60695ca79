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
#include "folder_walk.h"

struct FileLockShare {
  pthread_mutex_t mutex;
  int members;  // the locks that joined it
  int holders;  // the locks held through it now
  FileLock lock;
};

namespace {

// Opens the folder that holds path into *locked, close-on-exec, never as
// descriptor 3: 0, or the cause.
int openLockedFolder(int folder, const char* path, int* locked) {
  const char* base = nullptr;
  int descriptor = -1;
  if (const int error = openHoldingFolder(folder, path, O_RDONLY, &base, &descriptor)) return error;
  *locked = descriptor;
  if (descriptor != 3) return 0;
  *locked = fcntl(descriptor, F_DUPFD_CLOEXEC, 4);
  const int error = *locked == -1 ? errno : 0;
  close(descriptor);
  return error;
}

}  // namespace

namespace {

int takeOwnLock(const WorkFolder& workFolder, const char* path, FileLock* lock);
void releaseOwnLock(FileLock* lock);

int takeSharedLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  FileLockShare* share = lock->share;
  pthread_mutex_lock(&share->mutex);
  int error = 0;
  if (share->holders == 0) error = takeOwnLock(workFolder, path, &share->lock);
  lock->opened = share->lock.opened;
  if (error == 0) {
    ++share->holders;
    lock->descriptor = share->lock.held ? share->lock.descriptor : -1;
    lock->held = true;
  }
  pthread_mutex_unlock(&share->mutex);
  return error;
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

int takeFileLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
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

int takeOwnLock(const WorkFolder& workFolder, const char* path, FileLock* lock) {
  lock->opened = false;
  int descriptor = -1;
  if (const int error = openLockedFolder(folderDescriptor(workFolder), path, &descriptor)) return error;
  lock->opened = true;
  int locked;
  do {
    locked = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked == -1 && errno == EINTR);
  if (locked == 0) {
    lock->descriptor = descriptor;
    lock->held = true;
    return 0;
  }
  const int error = errno;
  close(descriptor);
  if (error == EWOULDBLOCK) return FILE_LOCK_BUSY;
  // A file system without locks: held, as before there was a lock at all.
  if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) {
    lock->descriptor = -1;
    lock->held = true;
    return 0;
  }
  return error;
}

void releaseOwnLock(FileLock* lock) {
  // Unlocked first, for every copy of the descriptor at once: a program that
  // another thread of this process (or the JVM) starts holds a copy of each
  // descriptor from its start until its exec closes the close-on-exec ones,
  // and a lock that only went with its last descriptor would stay held by
  // that copy meanwhile.
  if (lock->descriptor >= 0) {
    flock(lock->descriptor, LOCK_UN);
    close(lock->descriptor);
  }
  lock->held = false;
}

}  // namespace
