// A file for a program's console (its standard output or error) that no
// one else sees and that leaves nothing on disk: written by the program
// through a handle that it is given, read by the caller from its start
// while the program runs and after, whatever the program's own writes do.
// It goes once every handle on it is closed, the program's and its
// descendants' included. Knows nothing of the analysis.
#ifndef QUENDRIX_CONSOLE_FILE_H
#define QUENDRIX_CONSOLE_FILE_H

#include <cstddef>
#include <cstdio>

#include "work_folder.h"

struct ConsoleFile {
  std::FILE* writer;  // the program's end, to be handed over as a standard stream; null while closed
#ifdef _WIN32
  void* reader;       // a handle of its own on the same file, read in turn
#else
  long long offset;   // how far the caller has read (the writer's descriptor is read at it)
#endif
};

// Opens one in folder: without a name where the system can (Linux), else
// as name in folder, made anew (never a file that is there already, never
// through a link) and gone from the folder at once (POSIX) or once closed
// (Windows). 0, or the system's error (errno values on POSIX, GetLastError
// codes on Windows); *file is closed on failure.
int openConsoleFile(const WorkFolder& folder, const char* name, ConsoleFile* file);

// Reads the next bytes that the program wrote into into (at most capacity):
// their count, 0 where there are none yet, -1 on an error or for a closed one.
long readConsoleFile(ConsoleFile* file, char* into, std::size_t capacity);

// Closes the caller's handles (the program's own go with it); a closed one
// is no error.
void closeConsoleFile(ConsoleFile* file);

#endif
