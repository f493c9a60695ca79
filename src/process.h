// Starting a program and waiting for its end, with an optional time limit
// that stops it and everything it started: the one place that knows how a
// platform starts a program, one implementation per platform. Knows nothing
// of the analysis.
#ifndef QUENDRIX_PROCESS_H
#define QUENDRIX_PROCESS_H

// This unit's own error: the command line holds no word to name a program.
constexpr int PROCESS_NO_PROGRAM = -1;

// How a started program ended.
struct ProcessEnd {
  bool stopped;      // the time limit was reached, and the program stopped
  bool statusKnown;  // false when stopped, or reaped unseen (a host that
                     // ignores SIGCHLD has the kernel reap its children)
  int status;        // the exit code, or 128 + N when signal N ended it;
                     // on Windows the whole exit code
};

// Starts the program named by the first word of commandLine, found by the
// platform's search for executables, with the caller's environment and
// current directory and without passing on any open handle, and waits for
// its end. With a timeLimit above 0 (milliseconds), a program that has not
// ended by then is stopped, with every process it started that it has not
// sent away (a new session, a job of its own), and the call returns once
// it has ended; with 0 the wait has no limit and the program stays in the
// caller's process group. Releases what the start returned. Returns 0 once
// the program has ended, whatever its exit status, and fills end; otherwise
// the cause: the system's error number (errno values on POSIX, GetLastError
// codes on Windows) or PROCESS_NO_PROGRAM. commandLine may be modified by
// the platform (Windows takes it writable) but stays a string.
int runProcessToEnd(char* commandLine, int timeLimit, ProcessEnd* end);

#endif
