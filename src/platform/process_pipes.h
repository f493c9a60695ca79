// A started program's standard input and output as pipes of the host's:
// the host's ends never block (a write takes what fits now, a read what is
// there now), and one wait tells when either end is ready or the program
// has ended; and a file with no name, for what a program writes on its
// standard error, read from where the last read left off. Knows nothing of
// the analysis.
#ifndef QUENDRIX_PROCESS_PIPES_H
#define QUENDRIX_PROCESS_PIPES_H

#include <cstddef>
#include <cstdio>

struct ProcessPipes {
  int input = -1;   // the host's end of the program's standard input, written
  int output = -1;  // the host's end of its standard output, read
  // The program's ends, for ProcessOptions::streams[0] and [1], until
  // closeChildEnds.
  std::FILE* child[2] = {nullptr, nullptr};
};

// Makes both pipes, the host's ends non-blocking and close-on-exec: 0, or
// the error (none is left open then).
int openProcessPipes(ProcessPipes* pipes);
// Closes the program's ends, once the program has them (or did not start).
void closeChildEnds(ProcessPipes* pipes);
// Closes every end still open.
void closeProcessPipes(ProcessPipes* pipes);
// Closes the host's end of the program's standard input: it reads its end.
void closeProcessInput(ProcessPipes* pipes);

// Writes up to count bytes to the program's standard input without
// waiting: how many it took (0 while the pipe is full), or -1 once the
// program's end is closed (or the write failed: *error then holds why).
long writeToProcess(ProcessPipes* pipes, const char* bytes, std::size_t count, int* error);
// Reads up to capacity bytes of the program's standard output without
// waiting: their count, 0 while there are none, -1 at its end (or when the
// read failed: *error then holds why).
long readFromProcess(ProcessPipes* pipes, char* into, std::size_t capacity, int* error);

// What awaitProcessPipes found ready.
constexpr int PIPE_READABLE = 1;   // the output has bytes, or has ended
constexpr int PIPE_WRITABLE = 2;   // the input takes bytes, or its reader has gone
constexpr int PROGRAM_ENDED = 4;   // ended, the descriptor that tells the end readable

// Waits up to milliseconds (0: a look only) until the output is readable,
// the input writable (where writing), or endDescriptor (a descriptor that
// becomes readable at the program's end, or -1) readable: 0 with *ready
// (0 when nothing was), or the error of a wait that failed.
int awaitProcessPipes(const ProcessPipes& pipes, bool writing, int endDescriptor, int milliseconds, int* ready);

// Opens a new file with no name in folder (an open folder, or -1 for the
// system's temporary folder), for reading and writing: 0 with *file, or
// the error. Nothing of it stays on disk once it is closed.
int openNamelessFile(int folder, std::FILE** file);
// Reads up to capacity bytes of file from *offset on, and moves *offset
// past them: their count (0 where nothing is new), or -1 when the read
// failed.
long readNamelessFile(std::FILE* file, long long* offset, char* into, std::size_t capacity);
// Moves *offset to the file's end, passing over what a read did not take.
void skipNamelessFile(std::FILE* file, long long* offset);

#endif
