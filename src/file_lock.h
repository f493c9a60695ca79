// An exclusive lock across processes, tied to one file: the platform's own
// advisory lock, which the system frees when the process that holds it
// ends, however it ends. Knows nothing of the analysis.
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
  FILE_LOCK_BUSY,    // another process holds it
  FILE_LOCK_FAILED,  // the file cannot be opened (or created) to lock it,
                     // or the lock fails otherwise: errno (POSIX) or
                     // GetLastError (Windows) tells why
};

// Opens the file at path in folder, creating it empty if it is not there
// but never truncating it, and takes the lock without waiting. The handle is
// not inherited by programs started meanwhile. lock must not be held.
FileLockResult takeFileLock(const WorkFolder& folder, const char* path, FileLock* lock);

// Releases the lock if it is held.
void releaseFileLock(FileLock* lock);

#endif
