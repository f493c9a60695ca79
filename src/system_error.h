// The system's own words for an error number. Knows nothing of the
// analysis.
#ifndef QUENDRIX_SYSTEM_ERROR_H
#define QUENDRIX_SYSTEM_ERROR_H

#include <cstddef>

// Writes the words for error into text (size bytes, always terminated): an
// errno value, or on Windows with windowsCode a GetLastError code, whose
// words are then UTF-8, or one of the work folder's own causes
// (WORK_FILE_NOT_REGULAR, WORK_FILE_FOREIGN_LINK). Thread-safe.
void describeSystemError(int error, bool windowsCode, char* text, std::size_t size);

#endif
