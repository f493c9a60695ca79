// Starting the analyser on Windows: CreateProcessA on the writable command
// line, then a wait for its end; under a time limit the analyser runs in a
// job object of its own, so that all it starts is stopped with it.
#include <windows.h>

#include "command_words.h"
#include "process.h"

namespace {

// Owns a handle and closes it, if there is one.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE handle = nullptr) : handle_(handle) {}
  ~HandleGuard() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

bool hasWord(const char* commandLine) {
  for (const char* p = commandLine; *p != '\0'; ++p) {
    if (!isBlank(*p)) return true;
  }
  return false;
}

// Puts the suspended process in a job object of its own, so that it and
// all it starts can be stopped together. Null where that cannot be done
// (before Windows 8, a process that is in a job already cannot join another).
HANDLE jobFor(HANDLE process) {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job != nullptr && !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    job = nullptr;
  }
  return job;
}

}  // namespace

int runProcessToEnd(char* commandLine, int timeLimit, ProcessEnd* end) {
  *end = ProcessEnd{};
  if (!hasWord(commandLine)) return PROCESS_NO_PROGRAM;
  const bool limited = timeLimit > 0;
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  // Under a limit it starts suspended, so that it starts nothing before it
  // is in its job.
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE,
                      limited ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &started)) {
    return static_cast<int>(GetLastError());
  }
  HandleGuard thread(started.hThread);
  HandleGuard process(started.hProcess);
  HandleGuard job;
  if (limited) {
    job.reset(jobFor(process.get()));
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD error = GetLastError();
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return static_cast<int>(error);
    }
  }
  DWORD waited = WaitForSingleObject(process.get(), limited ? static_cast<DWORD>(timeLimit) : INFINITE);
  if (waited == WAIT_TIMEOUT) {
    if (job.get() != nullptr) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    end->stopped = true;
    waited = WaitForSingleObject(process.get(), INFINITE);
  }
  if (waited == WAIT_FAILED) return static_cast<int>(GetLastError());
  DWORD code = 0;
  if (!end->stopped && GetExitCodeProcess(process.get(), &code)) {
    end->statusKnown = true;
    end->status = static_cast<int>(code);
  }
  return 0;
}
