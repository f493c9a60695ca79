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

}  // namespace

int takeFileLock(const WorkFolder& folder, const char* path, FileLock* lock) {
  // The lock is the file's own: whatever fails is the file's.
  lock->opened = false;
  lock->made = false;
  SECURITY_ATTRIBUTES notInherited{};
  notInherited.nLength = sizeof notInherited;
  notInherited.bInheritHandle = FALSE;
  // Reading only, and sharing everything, so that the library's own write
  // of the file, the analyser's opens and the removal at the end of the
  // output all go on beside this handle.
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD openError = 0;
  if (!folder.own) {
    // A name that is no regular file is never locked (a device, a pipe).
    if (!mayNameRegularFile(path)) return WORK_FILE_NOT_REGULAR;
    handle = CreateFileA(path, GENERIC_READ, SHARE_ALL, &notInherited, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    openError = GetLastError();
  } else {
    wchar_t* wide = nullptr;
    if (const int error = wideNameInFolder(folder, path, &wide)) return error;
    if (!mayNameRegularFile(wide)) {
      std::free(wide);
      return WORK_FILE_NOT_REGULAR;
    }
    handle = CreateFileW(wide, GENERIC_READ, SHARE_ALL, &notInherited, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    openError = GetLastError();
    std::free(wide);
  }
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(openError);
  // OPEN_ALWAYS tells a file that was there by ERROR_ALREADY_EXISTS.
  const bool made = openError != ERROR_ALREADY_EXISTS;
  if (!isOnDisk(handle)) {
    CloseHandle(handle);
    return WORK_FILE_NOT_REGULAR;
  }
  OVERLAPPED at{};
  at.OffsetHigh = LOCKED_BYTE_HIGH;
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? FILE_LOCK_BUSY : static_cast<int>(error);
  }
  lock->handle = handle;
  lock->held = true;
  lock->made = made;
  return 0;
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
