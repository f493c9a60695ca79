// The system's own words for an error number: strerror_r on POSIX systems,
// FormatMessageW on Windows.
#include "system_error.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// strerror_r comes in two kinds: the GNU one gives the text, the POSIX one
// writes it into the buffer.
[[maybe_unused]] const char* chooseText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* chooseText(const char* result, const char*) { return result; }

// The words for one of the platform's own causes, or null.
const char* ownCauseText(int code) {
  switch (code) {
    case PROCESS_NO_PROGRAM:
      return "it names none";
    case WORK_FILE_NOT_REGULAR:
      return "not a regular file";
    case WORK_FILE_FOREIGN_LINK:
      return "a link of another user";
    case FILE_LOCK_BUSY:
      return "held by another process";
    case KEEPER_GONE:
      return "the library's helper process (quendrix-keeper) ended before the analyser's end was seen";
    case KEEPER_NO_ANSWER:
      return "the library's helper process (quendrix-keeper) gave no answer in 30 s";
    case PROCESS_NO_SAFE_STOP:
      return "the JVM ignores SIGCHLD, and without the library's keeper and pid descriptors (Linux 5.4) "
             "its analyser could not be stopped without the risk of signalling another process";
    default:
      return nullptr;
  }
}

}  // namespace

void describeSystemError(SystemError systemError, char* text, std::size_t size) {
  if (size == 0) return;
  text[0] = '\0';
  const int error = systemError.code;
  if (const char* own = ownCauseText(error)) {
    std::snprintf(text, size, "%s", own);
    return;
  }
#ifdef _WIN32
  if (systemError.domain == ErrorDomain::WINDOWS) {
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(error), 0, wide, 512, nullptr);
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' ' ||
                          wide[length - 1] == L'.')) {
      --length;
    }
    if (length == 0) {
      std::snprintf(text, size, "Windows error %d", error);
      return;
    }
    const int got = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text,
                                        static_cast<int>(size) - 1, nullptr, nullptr);
    text[got > 0 ? got : 0] = '\0';
    return;
  }
  // msvcrt's strerror keeps its text per thread.
  std::snprintf(text, size, "%s", std::strerror(error));
#else
  char buffer[256];
  std::snprintf(text, size, "%s", chooseText(strerror_r(error, buffer, sizeof buffer), buffer));
#endif
}
