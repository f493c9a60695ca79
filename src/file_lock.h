// An exclusive lock across processes that guards the work files named by
// one path: the platform's own advisory lock, which the system frees when
// the last process that holds it ends, however it ends. On POSIX systems it
// is taken on the folder that holds the file, which a program that removes
// or renames the file cannot take away, and its descriptor can be handed to
// a program so that the lock lasts as long as that program too; on Windows
// on the file itself. Knows nothing of the analysis.
#ifndef QUENDRIX_FILE_LOCK_H
#define QUENDRIX_FILE_LOCK_H

#include "work_folder.h"

struct FileLock {
#ifdef _WIN32
  void* handle;  // the HANDLE the lock is taken through
#else
  int descriptor;
#endif
  bool held;  // the other field means something only while this is true
};

enum FileLockResult {
  FILE_LOCK_TAKEN,
  FILE_LOCK_BUSY,         // another process holds it
  FILE_LOCK_UNSUPPORTED,  // the file system takes no locks (an NFS mount
                          // without its lock service): nothing is held
  FILE_LOCK_FAILED,       // what it is taken on cannot be opened (or
                          // created): errno (POSIX) or GetLastError
                          // (Windows; WORK_FILE_NOT_REGULAR for a device
                          // or a pipe) tells why
  FILE_LOCK_ERROR,        // the lock fails otherwise: errno or GetLastError
};

// Takes the lock of the file at path in folder without waiting: on POSIX
// systems on the folder that holds it (the file is not touched), on Windows
// on the file, created empty if it is not there but never truncated. The
// handle is not inherited by programs started meanwhile, and is never
// descriptor 3 (a start hands it on as that). lock must not be held.
FileLockResult takeFileLock(const WorkFolder& folder, const char* path, FileLock* lock);

// Releases the lock if it is held.
void releaseFileLock(FileLock* lock);

#endif
