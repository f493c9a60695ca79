// The platform's one way of saying why a call failed, and the words for it.
// A call that can fail returns an int: 0 once done, else the cause, which is
// either the system's own error number (errno on POSIX systems, GetLastError
// on Windows; never negative) or one of the platform's own causes below
// (always negative). Where a cause is kept for later it is kept as a
// SystemError, with the domain that gives its number meaning. Knows nothing
// of the analysis.
#ifndef QUENDRIX_SYSTEM_ERROR_H
#define QUENDRIX_SYSTEM_ERROR_H

#include <cstddef>

// The platform's own causes, one list for every unit.
constexpr int PROCESS_NO_PROGRAM = -1;      // the command line holds no word to name a program
constexpr int WORK_FILE_NOT_REGULAR = -2;   // a name that is not a regular file (a folder, a device,
                                            // a FIFO, a socket; on Windows also a named pipe or a
                                            // reparse point)
constexpr int WORK_FILE_FOREIGN_LINK = -3;  // a link that another user left in a folder that others
                                            // may write
constexpr int FILE_LOCK_BUSY = -4;          // another process holds the lock
constexpr int KEEPER_GONE = -5;             // the library's helper (the keeper) ended before the
                                            // analyser's end was seen
constexpr int KEEPER_NO_ANSWER = -6;        // the library's helper gave no answer in time
constexpr int PROCESS_NO_SAFE_STOP = -7;    // the host ignores SIGCHLD and the system gives no pid
                                            // descriptor at the start, so that a stop could hit
                                            // another process that took the child's number

// Where an error's code comes from.
enum class ErrorDomain {
  UNSET = 0,  // no error
  C_LIBRARY,  // the C library's errno, or one of the platform's own causes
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

// Writes the words for error (the system's, or for one of the platform's
// own causes) into text (size bytes, always terminated);
// on Windows UTF-8. Thread-safe.
void describeSystemError(SystemError error, char* text, std::size_t size);

#endif
