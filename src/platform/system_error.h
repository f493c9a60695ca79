// The system's errors, each kept with the domain that gives its number
// meaning, and their words. Knows nothing of the analysis.
#ifndef QUENDRIX_SYSTEM_ERROR_H
#define QUENDRIX_SYSTEM_ERROR_H

#include <cstddef>

// Where an error's code comes from.
enum class ErrorDomain {
  UNSET = 0,  // no error
  C_LIBRARY,  // the C library's errno, or one of the work folder's own
              // causes (WORK_FILE_NOT_REGULAR, WORK_FILE_FOREIGN_LINK)
  WINDOWS,    // GetLastError
};

struct SystemError {
  ErrorDomain domain;
  int code;
};

// An errno value (0: none) as an error.
inline SystemError errnoError(int code) { return SystemError{code != 0 ? ErrorDomain::C_LIBRARY : ErrorDomain::UNSET, code}; }
// A code of the system's own calls (the start, the folder, the lock): a
// GetLastError code on Windows, an errno value elsewhere (0: none).
inline SystemError nativeError(int code) {
#ifdef _WIN32
  return SystemError{code != 0 ? ErrorDomain::WINDOWS : ErrorDomain::UNSET, code};
#else
  return errnoError(code);
#endif
}

// Writes the words for error into text (size bytes, always terminated);
// on Windows UTF-8. Thread-safe.
void describeSystemError(SystemError error, char* text, std::size_t size);

#endif
