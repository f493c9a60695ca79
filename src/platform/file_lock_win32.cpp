// The lock across processes on Windows: LockFileEx on one byte far beyond
// the end of the file, so that reads and writes of the file itself, the
// analyser's among them, are never blocked by it. Windows drops the lock
// when the handle is closed, at the latest when the process ends.
#include <windows.h>

#include <cstdlib>

#include "file_lock.h"

namespace {

// Offset of the locked byte: 2^62, past any file that a text makes.
constexpr DWORD LOCKED_BYTE_HIGH = 0x40000000;

// A name that is no regular file is never locked (a device, a pipe): the
// cause goes where GetLastError's would.
FileLockResult notRegular() {
  SetLastError(static_cast<DWORD>(WORK_FILE_NOT_REGULAR));
  return FILE_LOCK_FAILED;
}

}  // namespace

FileLockResult takeFileLock(const WorkFolder& folder, const char* path, FileLock* lock) {
  SECURITY_ATTRIBUTES notInherited{};
  notInherited.nLength = sizeof notInherited;
  notInherited.bInheritHandle = FALSE;
  // Reading only, and sharing everything, so that the library's own write
  // of the file, the analyser's opens and the removal at the end of the
  // output all go on beside this handle.
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!folder.own) {
    if (!mayNameRegularFile(path)) return notRegular();
    handle = CreateFileA(path, GENERIC_READ, SHARE_ALL, &notInherited, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    unsigned long error = 0;
    wchar_t* wide = wideNameInFolder(folder, path, &error);
    if (wide == nullptr) {
      SetLastError(error);
      return FILE_LOCK_FAILED;
    }
    if (!mayNameRegularFile(wide)) {
      std::free(wide);
      return notRegular();
    }
    handle = CreateFileW(wide, GENERIC_READ, SHARE_ALL, &notInherited, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD openError = GetLastError();
    std::free(wide);
    SetLastError(openError);
  }
  if (handle == INVALID_HANDLE_VALUE) return FILE_LOCK_FAILED;
  if (!isOnDisk(handle)) {
    CloseHandle(handle);
    return notRegular();
  }
  OVERLAPPED at{};
  at.OffsetHigh = LOCKED_BYTE_HIGH;
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? FILE_LOCK_BUSY
                                                                       : FILE_LOCK_FAILED;
  }
  lock->handle = handle;
  lock->held = true;
  return FILE_LOCK_TAKEN;
}

void releaseFileLock(FileLock* lock) {
  if (!lock->held) return;
  CloseHandle(static_cast<HANDLE>(lock->handle));  // closing releases the lock
  lock->held = false;
}

// Each lock is the file's own here: a share only counts its members.
struct FileLockShare {
  volatile LONG members;
};

FileLockShare* makeFileLockShare() {
  auto* share = static_cast<FileLockShare*>(std::calloc(1, sizeof(FileLockShare)));
  if (share != nullptr) share->members = 1;
  return share;
}

void joinFileLockShare(FileLockShare* share) { InterlockedIncrement(&share->members); }

void leaveFileLockShare(FileLockShare* share) {
  if (InterlockedDecrement(&share->members) == 0) std::free(share);
}
