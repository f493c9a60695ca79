// Kept programs are not offered on Windows (the Java side refuses them
// there): every call says so.
#include <errno.h>

#include <cstdio>

#include "process_pipes.h"

int openProcessPipes(ProcessPipes* pipes) {
  *pipes = ProcessPipes{};
  return ENOSYS;
}
void closeChildEnds(ProcessPipes*) {}
void closeProcessPipes(ProcessPipes*) {}
void closeProcessInput(ProcessPipes*) {}
long writeToProcess(ProcessPipes*, const char*, std::size_t, int* error) {
  *error = ENOSYS;
  return -1;
}
long readFromProcess(ProcessPipes*, char*, std::size_t, int* error) {
  *error = ENOSYS;
  return -1;
}
int awaitProcessPipes(const ProcessPipes&, bool, int, int, int* ready) {
  *ready = 0;
  return ENOSYS;
}
int openNamelessFile(int, std::FILE** file) {
  *file = nullptr;
  return ENOSYS;
}
long readNamelessFile(std::FILE*, long long*, char*, std::size_t) { return -1; }
void skipNamelessFile(std::FILE*, long long*) {}
