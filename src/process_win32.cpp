// Starting the analyser on Windows: CreateProcessA on the writable command
// line, then an unlimited wait for its end.
#include <windows.h>

#include "command_words.h"
#include "process.h"

namespace {

// Owns a handle that CreateProcessA returned and closes it.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE handle) : handle_(handle) {}
  ~HandleGuard() { CloseHandle(handle_); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool hasWord(const char* commandLine) {
  for (const char* p = commandLine; *p != '\0'; ++p) {
    if (!isBlank(*p)) return true;
  }
  return false;
}

}  // namespace

int runProcessToEnd(char* commandLine) {
  if (!hasWord(commandLine)) return PROCESS_NO_PROGRAM;
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return static_cast<int>(GetLastError());
  }
  // Guards end in reverse order: the process handle is closed first, then
  // the thread handle.
  HandleGuard threadHandle(process.hThread);
  HandleGuard processHandle(process.hProcess);
  if (WaitForSingleObject(processHandle.get(), INFINITE) == WAIT_FAILED) {
    return static_cast<int>(GetLastError());
  }
  return 0;
}
