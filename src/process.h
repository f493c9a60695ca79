// Starting a program and waiting for its end: the one place that knows how a
// platform starts a program, one implementation per platform. Knows nothing
// of the analysis.
#ifndef QUENDRIX_PROCESS_H
#define QUENDRIX_PROCESS_H

// This unit's own error: the command line holds no word to name a program.
constexpr int PROCESS_NO_PROGRAM = -1;

// Starts the program named by the first word of commandLine, found by the
// platform's search for executables, with the caller's environment and
// current directory and without passing on any open handle; waits for its end
// without limit and releases what the start returned. Returns 0 once the
// program has ended, whatever its exit status; otherwise the cause: the
// system's error number (errno values on POSIX, GetLastError codes on
// Windows) or PROCESS_NO_PROGRAM. commandLine may be modified by the platform
// (Windows takes it writable) but stays a string.
int runProcessToEnd(char* commandLine);

#endif
