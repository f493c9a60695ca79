// Names in a work folder on Windows: the current folder's names go to the
// C library as they are (the ANSI code page); an instance's folder is held
// by its wide name, and the UTF-8 names in it are joined to it and opened
// with the wide calls, in the \\?\ form when they are long.
#include "work_folder.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

bool isAbsolute(const char* name) {
  return name[0] == '\\' || name[0] == '/' ||
         (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':');
}

// errno for a Windows error, as far as the C library's callers care.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

}  // namespace

int wideNameInFolder(const WorkFolder& folder, const char* name, wchar_t** made) {
  *made = nullptr;
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (units <= 0) return static_cast<int>(GetLastError());
  const bool absolute = isAbsolute(name);
  const std::size_t folderLength = absolute ? 0 : std::wcslen(folder.path);
  const std::size_t length = folderLength + 1 + static_cast<std::size_t>(units);
  const bool prefixed = length >= MAX_PATH && !(name[0] == '\\' && name[1] == '\\') &&
                        !(folder.path[0] == L'\\' && folder.path[1] == L'\\' && !absolute);
  auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 5)));
  if (wide == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::size_t at = 0;
  if (prefixed) {
    std::wmemcpy(wide, L"\\\\?\\", 4);
    at = 4;
  }
  if (!absolute) {
    std::wmemcpy(wide + at, folder.path, folderLength);
    at += folderLength;
    if (at > 0 && wide[at - 1] != L'\\' && wide[at - 1] != L'/') wide[at++] = L'\\';
  }
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide + at, units);
  // The \\?\ form takes no forward slashes.
  if (prefixed) {
    for (wchar_t* p = wide; *p != L'\0'; ++p) {
      if (*p == L'/') *p = L'\\';
    }
  }
  *made = wide;
  return 0;
}

namespace {

// A name in the device namespace (\\.\pipe\..., \\.\COM1).
template <typename Unit>
bool isDeviceName(const Unit* name) {
  return name[0] == '\\' && name[1] == '\\' && name[2] == '.' && name[3] == '\\';
}

// What a name's attributes already tell: a folder, a device, or a reparse
// point (a link, a junction) is no regular file.
bool isRegularByAttributes(DWORD attributes) {
  constexpr DWORD NOT_REGULAR = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & NOT_REGULAR) == 0;
}

// Keeps an open stream (null: errno tells why not) in *kept only when it is
// on a disk file: 0, or the cause.
int keepIfOnDisk(std::FILE* file, std::FILE** kept) {
  if (file == nullptr) return errno;
  if (isOnDisk(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) {
    *kept = file;
    return 0;
  }
  std::fclose(file);
  return WORK_FILE_NOT_REGULAR;
}

}  // namespace

bool mayNameRegularFile(const char* name) { return !isDeviceName(name) && isRegularByAttributes(GetFileAttributesA(name)); }

bool mayNameRegularFile(const wchar_t* name) {
  return !isDeviceName(name) && isRegularByAttributes(GetFileAttributesW(name));
}

bool isOnDisk(void* handle) { return GetFileType(static_cast<HANDLE>(handle)) == FILE_TYPE_DISK; }

int openNullDevice(std::FILE** file) {
  *file = _wfopen(L"NUL", L"rbN");
  return *file != nullptr ? 0 : errno;
}

int openInFolder(const WorkFolder& folder, const char* name, WorkFileMode mode, std::FILE** file) {
  *file = nullptr;
  if (name[0] == '\0') return ENOENT;
  if (!folder.own) {
    const char* modes[] = {"rN", "wN", "aN", "rbN", "wbN", "abN"};
    if (!mayNameRegularFile(name)) return WORK_FILE_NOT_REGULAR;
    return keepIfOnDisk(std::fopen(name, modes[mode]), file);
  }
  wchar_t* wide = nullptr;
  if (const int error = wideNameInFolder(folder, name, &wide)) return errnoOf(static_cast<DWORD>(error));
  int error = WORK_FILE_NOT_REGULAR;
  if (mayNameRegularFile(wide)) {
    const wchar_t* modes[] = {L"rN", L"wN", L"aN", L"rbN", L"wbN", L"abN"};
    error = keepIfOnDisk(_wfopen(wide, modes[mode]), file);
  }
  std::free(wide);
  return error;
}

int makeInFolder(const WorkFolder& folder, const char* name, std::FILE** file) {
  *file = nullptr;
  if (name[0] == '\0') return ENOENT;
  SECURITY_ATTRIBUTES notInherited{};
  notInherited.nLength = sizeof notInherited;
  notInherited.bInheritHandle = FALSE;
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!folder.own) {
    if (isDeviceName(name)) return WORK_FILE_NOT_REGULAR;
    handle = CreateFileA(name, GENERIC_WRITE, SHARE_ALL, &notInherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    wchar_t* wide = nullptr;
    if (const int error = wideNameInFolder(folder, name, &wide)) return errnoOf(static_cast<DWORD>(error));
    if (isDeviceName(wide)) {
      std::free(wide);
      return WORK_FILE_NOT_REGULAR;
    }
    handle = CreateFileW(wide, GENERIC_WRITE, SHARE_ALL, &notInherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::free(wide);
  }
  // CREATE_NEW fails where anything is there, a reparse point included.
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : errnoOf(error);
  }
  // A reserved name (NUL, CON) opens a device.
  if (!isOnDisk(handle)) {
    CloseHandle(handle);
    return WORK_FILE_NOT_REGULAR;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(handle);
    return EMFILE;
  }
  *file = _fdopen(descriptor, "wb");
  if (*file == nullptr) {
    const int error = errno;
    _close(descriptor);
    return error;
  }
  return 0;
}

bool foundInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0' || isDeviceName(name)) return false;
  wchar_t* wide = nullptr;
  const DWORD attributes = folder.own ? (wideNameInFolder(folder, name, &wide) == 0 ? GetFileAttributesW(wide)
                                                                                  : INVALID_FILE_ATTRIBUTES)
                                      : GetFileAttributesA(name);
  bool found = attributes != INVALID_FILE_ATTRIBUTES;
  // A reparse point is a link, whatever it leads to; a reserved name (NUL)
  // that looks like a file opens a device.
  if (found && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    found = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = found ? (folder.own ? CreateFileW(wide, 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr)
                                        : CreateFileA(name, 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr))
                          : INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE) {
      found = isOnDisk(handle);
      CloseHandle(handle);
    }
  }
  std::free(wide);
  return found;
}

int checkLinkInFolder(const WorkFolder&, const char*) {
  // The folders that others may write are a POSIX notion; on Windows a
  // link (a reparse point) is refused by openInFolder, whoever made it.
  return 0;
}

int deleteInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  // Files only: a folder, or a link to one, stays; DeleteFile takes no
  // device.
  constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if (!folder.own) {
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & NOT_A_FILE) != 0) return EPERM;
    return std::remove(name) == 0 ? 0 : errno;
  }
  wchar_t* wide = nullptr;
  if (const int error = wideNameInFolder(folder, name, &wide)) return errnoOf(static_cast<DWORD>(error));
  const DWORD attributes = GetFileAttributesW(wide);
  int result = EPERM;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & NOT_A_FILE) == 0) {
    result = DeleteFileW(wide) ? 0 : errnoOf(GetLastError());
  }
  std::free(wide);
  return result;
}

int openWorkFolder(WorkFolder* folder, const wchar_t* path) {
  *folder = WorkFolder{};
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  const std::size_t length = std::wcslen(path);
  auto* name = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (length + 1)));
  if (name == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::wmemcpy(name, path, length + 1);
  folder->own = true;
  folder->path = name;
  return 0;
}

void closeWorkFolder(WorkFolder* folder) {
  if (!folder->own) return;
  std::free(folder->path);
  *folder = WorkFolder{};
}
