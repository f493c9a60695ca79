// Starting the analyser: the one place that knows how a platform starts a
// program. One implementation per platform.
#ifndef QUENDRIX_PROCESS_H
#define QUENDRIX_PROCESS_H

// Starts the program named by the first word of commandLine, found by the
// platform's search for executables, with the caller's environment and
// current directory and without passing on any open handle; waits for its end
// without limit and releases what the start returned. Returns true once the
// program has ended, false when it could not be started. commandLine may be
// modified by the platform (Windows takes it writable) but stays a string.
bool runProcessToEnd(char* commandLine);

#endif
