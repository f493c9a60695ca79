// Console files on Windows: a file of its own name in the folder, made anew
// and deleted once its last handle closes, read through a handle of its own.
#include "console_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>

int openConsoleFile(const WorkFolder& folder, const char* name, ConsoleFile* file) {
  *file = ConsoleFile{nullptr, nullptr};
  wchar_t* wide = nullptr;
  if (const int error = wideNameInFolder(folder, name, &wide)) return error;
  DWORD error = 0;
  constexpr DWORD SHARED = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE writer = CreateFileW(wide, GENERIC_WRITE, SHARED, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (writer == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    std::free(wide);
    return static_cast<int>(error);
  }
  const HANDLE reader = CreateFileW(wide, GENERIC_READ, SHARED, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  error = GetLastError();
  std::free(wide);
  if (reader == INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
    return static_cast<int>(error);
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_WRONLY | _O_BINARY);
  std::FILE* stream = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
  if (stream == nullptr) {
    if (descriptor < 0) {
      CloseHandle(writer);
    } else {
      _close(descriptor);
    }
    CloseHandle(reader);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *file = ConsoleFile{stream, reader};
  return 0;
}

long readConsoleFile(ConsoleFile* file, char* into, std::size_t capacity) {
  if (file->writer == nullptr) return -1;
  DWORD got = 0;
  const DWORD wanted = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
  if (!ReadFile(static_cast<HANDLE>(file->reader), into, wanted, &got, nullptr)) return -1;
  return static_cast<long>(got);
}

void closeConsoleFile(ConsoleFile* file) {
  if (file->writer != nullptr) std::fclose(file->writer);
  if (file->reader != nullptr) CloseHandle(static_cast<HANDLE>(file->reader));
  *file = ConsoleFile{nullptr, nullptr};
}
