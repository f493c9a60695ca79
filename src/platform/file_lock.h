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

struct FileLockShare;

struct FileLock {
#ifdef _WIN32
  void* handle;  // the HANDLE the lock is taken through
#else
  int descriptor;  // -1 while held without a lock of the system's (see takeFileLock)
#endif
  bool held;  // the other field means something only while this is true
  bool opened;  // after a take that failed: whether the failure was the lock's, not the opening's
  bool made;  // after a take that held it, on Windows: whether the take made the file (it was not there)
  // Null, or the share through which the locks of one owner's runs that may
  // overlap are taken (see makeFileLockShare).
  FileLockShare* share;
};

// Takes the lock of the file at path in folder without waiting: on POSIX
// systems on the folder that holds it (the file is not touched), on Windows
// on the file, created empty if it is not there but never truncated. The
// handle is not inherited by programs started meanwhile, and is never
// descriptor 3 (a start hands it on as that). lock must not be held.
// 0 once held (on a file system that takes no locks, an NFS mount without
// its lock service, it is held without a lock of the system's), else the
// cause: FILE_LOCK_BUSY while another process holds it, or the system's
// error (WORK_FILE_NOT_REGULAR on Windows for a device or a pipe), with
// lock->opened true when the lock itself failed and false when what it is
// taken on could not be opened (or created); on Windows, where the lock is
// the file's own, every failure counts as the file's, and lock->made says
// whether the file was there before the take.
int takeFileLock(const WorkFolder& folder, const char* path, FileLock* lock);

// Releases the lock if it is held.
void releaseFileLock(FileLock* lock);

// Lets the locks of one owner's runs, which may overlap in one folder, take
// turns with other owners and processes without shutting each other out:
// on POSIX systems, where the lock is the folder's, the locks that use one
// share hold the folder's lock together (the first take takes it, the last
// release releases it); on Windows, where it is each file's own, each lock
// is taken as without a share. A share lives as long as the locks that
// joined it: makeFileLockShare (null when there is no memory) joins the
// first, joinFileLockShare each further one, leaveFileLockShare lets one go
// (after its release), and the last to leave frees it.
FileLockShare* makeFileLockShare();
void joinFileLockShare(FileLockShare* share);
void leaveFileLockShare(FileLockShare* share);

#endif
