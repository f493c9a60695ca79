// Starting the analyser on Windows: CreateProcessA on the writable command
// line (CreateProcessW, from UTF-8, in a folder of its own), then a wait for
// its end. Every analyser runs in a job object of its own that ends it when
// the host dies; under a time limit, or when it may be stopped, it joins the
// job before it runs, so that all it starts is stopped with it.
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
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

// Sets whether closing the job's last handle ends all in it.
bool killOnClose(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  if (kill) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

// Puts the process in a job object of its own, so that it and
// all it starts can be stopped together, and so that a host that dies ends
// them with it (its handle of the job closes). Null where that cannot be
// done (before Windows 8, a process that is in a job already cannot join
// another).
HANDLE jobFor(HANDLE process) {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job != nullptr && (!killOnClose(job, true) || !AssignProcessToJobObject(job, process))) {
    CloseHandle(job);
    job = nullptr;
  }
  return job;
}

// The UTF-8 command line as a new wide string (free with HeapFree), or null
// with the error in *error.
wchar_t* wideCommandLine(const char* commandLine, DWORD* error) {
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine, -1, nullptr, 0);
  if (units <= 0) {
    *error = GetLastError();
    return nullptr;
  }
  auto* wide = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * units));
  if (wide == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  MultiByteToWideChar(CP_UTF8, 0, commandLine, -1, wide, units);
  return wide;
}

// Owns a heap block of HeapAlloc's.
class HeapGuard {
 public:
  explicit HeapGuard(void* block) : block_(block) {}
  ~HeapGuard() {
    if (block_ != nullptr) HeapFree(GetProcessHeap(), 0, block_);
  }
  void reset(void* block) {
    if (block_ != nullptr) HeapFree(GetProcessHeap(), 0, block_);
    block_ = block;
  }
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;
  void* get() const { return block_; }

 private:
  void* block_;
};

// The words as one command line that the C runtime splits back into them
// (CommandLineToArgvW's rules): a word that is empty or holds a blank or a
// quote goes between quotes, where a quote, and the backslashes before a
// quote or before the closing one, are escaped by a backslash each. The
// first word, the program's name, holds no quote. A block of HeapAlloc's,
// or null when there is no memory.
char* joinWords(char* const* words) {
  std::size_t size = 1;
  for (char* const* word = words; *word != nullptr; ++word) size += 2 * std::strlen(*word) + 3;
  auto* line = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (line == nullptr) return nullptr;
  std::size_t at = 0;
  for (char* const* word = words; *word != nullptr; ++word) {
    if (word != words) line[at++] = ' ';
    const char* text = *word;
    if (text[0] != '\0' && std::strpbrk(text, " \t\n\v\"") == nullptr) {
      for (const char* c = text; *c != '\0'; ++c) line[at++] = *c;
      continue;
    }
    line[at++] = '"';
    std::size_t backslashes = 0;
    for (const char* c = text;; ++c) {
      if (*c == '\\') {
        ++backslashes;
        continue;
      }
      const bool quoted = *c == '"' || *c == '\0';
      for (std::size_t i = 0; i < (quoted ? 2 * backslashes : backslashes); ++i) line[at++] = '\\';
      backslashes = 0;
      if (*c == '\0') break;
      if (*c == '"') line[at++] = '\\';
      line[at++] = *c;
    }
    line[at++] = '"';
  }
  line[at] = '\0';
  return line;
}

// A handle that the program inherits as a standard handle: a copy of an
// open file's, a file's, opened for it, or a copy of the caller's own; null
// when the caller has none (or, for a file, when it cannot be opened: error
// says why).
HANDLE standardHandle(std::FILE* given, const wchar_t* file, bool appends, DWORD standard, DWORD* error) {
  if (given != nullptr) {
    const auto own = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(given)));
    HANDLE copy = nullptr;
    if (own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      *error = own == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
      return nullptr;
    }
    return copy;
  }
  SECURITY_ATTRIBUTES inherited{};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  if (file != nullptr) {
    const HANDLE opened = CreateFileW(file, appends ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                                      appends ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened != INVALID_HANDLE_VALUE) return opened;
    *error = GetLastError();
    return nullptr;
  }
  const HANDLE own = GetStdHandle(standard);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Starts the program with its standard streams in files (the open ones of
// streams, or the console's): the three standard handles are the only ones
// it inherits.
bool startRedirected(wchar_t* wide, const wchar_t* folder, DWORD flags, const ProcessConsole& console,
                     std::FILE* const* streams, PROCESS_INFORMATION* started) {
  DWORD error = 0;
  HandleGuard input(standardHandle(streams[0], nullptr, false, STD_INPUT_HANDLE, &error));
  HandleGuard output(standardHandle(streams[1], console.outputTo, console.outputAppends, STD_OUTPUT_HANDLE, &error));
  HandleGuard errors(standardHandle(streams[2], console.errorTo, console.errorAppends, STD_ERROR_HANDLE, &error));
  if (error != 0) {
    SetLastError(error);
    return false;
  }
  HANDLE inheritedHandles[3];
  DWORD count = 0;
  const HANDLE standard[] = {input.get(), output.get(), errors.get()};
  for (HANDLE handle : standard) {
    if (handle != nullptr) inheritedHandles[count++] = handle;
  }
  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = errors.get();
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  HeapGuard list(HeapAlloc(GetProcessHeap(), 0, size));
  auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.get());
  if (attributes == nullptr || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    SetLastError(attributes == nullptr ? ERROR_NOT_ENOUGH_MEMORY : GetLastError());
    return false;
  }
  bool begun = false;
  if (count == 0 || UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritedHandles,
                                              count * sizeof(HANDLE), nullptr, nullptr)) {
    if (count > 0) startup.lpAttributeList = attributes;
    begun = CreateProcessW(nullptr, wide, nullptr, nullptr, count > 0 ? TRUE : FALSE,
                           flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                           const_cast<wchar_t*>(console.environment), folder, &startup.StartupInfo, started) != 0;
  }
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(startError);
  return begun;
}

// Starts the program, suspended when asked.
bool start(char* commandLine, wchar_t* wide, const wchar_t* folder, DWORD flags, const ProcessConsole* console,
           std::FILE* const* streams, PROCESS_INFORMATION* started) {
  const bool given = streams[0] != nullptr || streams[1] != nullptr || streams[2] != nullptr;
  if (wide != nullptr &&
      (given || (console != nullptr && (console->outputTo != nullptr || console->errorTo != nullptr)))) {
    static const ProcessConsole none{};
    return startRedirected(wide, folder, flags, console != nullptr ? *console : none, streams, started);
  }
  if (wide == nullptr) {
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    return CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &startup, started) != 0;
  }
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  return CreateProcessW(nullptr, wide, nullptr, nullptr, FALSE, flags | CREATE_UNICODE_ENVIRONMENT,
                        console != nullptr ? const_cast<wchar_t*>(console->environment) : nullptr, folder,
                        &startup, started) != 0;
}

// Waits for the process's end for at most timeLimit milliseconds (0: no
// limit), asking the stop check, where there is one, every
// STOP_CHECK_MILLISECONDS: WAIT_OBJECT_0, WAIT_TIMEOUT (at the limit, or
// with *interrupted when the check asked for the end) or WAIT_FAILED.
DWORD waitChecking(HANDLE process, int timeLimit, const StopCheck& stopCheck, bool* interrupted) {
  *interrupted = false;
  if (stopCheck.wanted == nullptr) {
    return WaitForSingleObject(process, timeLimit > 0 ? static_cast<DWORD>(timeLimit) : INFINITE);
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeLimit);
  for (;;) {
    DWORD slice = STOP_CHECK_MILLISECONDS;
    if (timeLimit > 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return WAIT_TIMEOUT;
      if (deadline - now < slice) slice = static_cast<DWORD>(deadline - now);
    }
    const DWORD waited = WaitForSingleObject(process, slice);
    if (waited != WAIT_TIMEOUT) return waited;
    if (timeLimit > 0 && GetTickCount64() >= deadline) return WAIT_TIMEOUT;
    if (stopCheck.wanted(stopCheck.context)) {
      *interrupted = true;
      return WAIT_TIMEOUT;
    }
  }
}

// Ends the program, with all its job holds.
void terminate(HANDLE process, HANDLE job) {
  if (job != nullptr) {
    TerminateJobObject(job, 1);
  } else {
    TerminateProcess(process, 1);
  }
}

bool watchStopped(ProcessWatch* watch) {
  AcquireSRWLockExclusive(&watch->lock);
  const bool stopped = watch->stopped;
  ReleaseSRWLockExclusive(&watch->lock);
  return stopped;
}

// Makes process (and its job), as run number run, the program that a stop
// ends; false when a stop came first.
bool publishRunning(ProcessWatch* watch, HANDLE process, HANDLE job, std::uint64_t run) {
  AcquireSRWLockExclusive(&watch->lock);
  watch->process = process;
  watch->job = job;
  watch->run = run;
  watch->expired = watch->interrupted = false;
  const bool stopped = watch->stopped;
  ReleaseSRWLockExclusive(&watch->lock);
  return !stopped;
}

}  // namespace

int initProcessWatch(ProcessWatch* watch) {
  InitializeSRWLock(&watch->lock);
  watch->process = nullptr;
  watch->job = nullptr;
  watch->stopped = false;
  watch->run = 0;
  watch->expired = watch->interrupted = false;
  return 0;
}

void destroyProcessWatch(ProcessWatch*) {}

void stopProcess(ProcessWatch* watch) {
  AcquireSRWLockExclusive(&watch->lock);
  watch->stopped = true;
  if (watch->process != nullptr) terminate(watch->process, watch->job);
  ReleaseSRWLockExclusive(&watch->lock);
}

bool processWatchStopped(ProcessWatch* watch) {
  AcquireSRWLockShared(&watch->lock);
  const bool stopped = watch->stopped;
  ReleaseSRWLockShared(&watch->lock);
  return stopped;
}

int findProgramOf(const char* commandLine, const ProcessFolder& folder) {
  CommandWords split;
  if (!splitCommandWords(commandLine, &split)) return ERROR_FILENAME_EXCED_RANGE;
  if (split.count == 0) return PROCESS_NO_PROGRAM;
  return findProgramNamed(split.words[0], folder);
}

int findProgramNamed(const char* name, const ProcessFolder& folder) {
  if (name == nullptr || name[0] == '\0') return PROCESS_NO_PROGRAM;
  // The names of an instance's command line are UTF-8, the current
  // folder's in the ANSI code page.
  const UINT codePage = folder.path != nullptr ? CP_UTF8 : CP_ACP;
  wchar_t program[MAX_PATH];
  if (MultiByteToWideChar(codePage, 0, name, -1, program, MAX_PATH) <= 0) return static_cast<int>(GetLastError());
  wchar_t found[MAX_PATH];
  const DWORD length = SearchPathW(nullptr, program, L".exe", MAX_PATH, found, nullptr);
  if (length == 0) return static_cast<int>(GetLastError());
  const DWORD attributes = GetFileAttributesW(found);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ACCESS_DENIED
                                                                                              : 0;
}

namespace {

// Starts the program and, with a watch, publishes it there as run number
// run: 0 with the process and its job (either may be null: nothing started,
// or no job) for the caller to close, or the cause.
int launch(char* givenLine, const ProcessOptions& options, std::uint64_t run, HANDLE* startedProcess,
           HANDLE* startedJob, ProcessEnd* end) {
  *end = ProcessEnd{};
  *startedProcess = nullptr;
  *startedJob = nullptr;
  char* commandLine = givenLine;
  HeapGuard joinedOwner(nullptr);
  if (options.words != nullptr) {
    if (options.words[0] == nullptr) return PROCESS_NO_PROGRAM;
    if ((commandLine = joinWords(options.words)) == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    joinedOwner.reset(commandLine);
  }
  if (!hasWord(commandLine)) return PROCESS_NO_PROGRAM;
  const int timeLimit = options.timeLimit;
  const bool limited = timeLimit > 0;
  ProcessWatch* watch = options.watch;
  // A run that may be stopped starts suspended, so that it starts nothing
  // before it is in its job. One that nobody but the host's end may stop (the
  // static API's without a limit) starts as it always has and joins its job
  // at once: what it starts in that moment is outside the job, which only the
  // host's death would have ended.
  const bool suspended = limited || options.ownGroup;
  DWORD error = 0;
  wchar_t* wide = nullptr;
  if (options.folder.path != nullptr && (wide = wideCommandLine(commandLine, &error)) == nullptr) {
    return static_cast<int>(error);
  }
  HeapGuard wideOwner(wide);
  PROCESS_INFORMATION started;
  // As on POSIX systems, no lock is held across the start: the watch is
  // asked before it, and the program published after it.
  if (watch != nullptr && watchStopped(watch)) {
    end->cancelled = true;
    return 0;
  }
  const bool begun = start(commandLine, wide, options.folder.path, suspended ? CREATE_SUSPENDED : 0, options.console,
                           options.streams, &started);
  if (!begun) error = GetLastError();
  HandleGuard thread(begun ? started.hThread : nullptr);
  HandleGuard process(begun ? started.hProcess : nullptr);
  HandleGuard job;
  if (begun) job.reset(jobFor(process.get()));
  if (begun && suspended) {
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      error = GetLastError();
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
    }
  }
  if (error != 0) return static_cast<int>(error);
  // A stop that came during the start found nothing to stop: it is done
  // here, and the wait finds the program ended.
  if (watch != nullptr && !publishRunning(watch, process.get(), job.get(), run)) terminate(process.get(), job.get());
  *startedProcess = process.release();
  *startedJob = job.release();
  return 0;
}

}  // namespace

int runProcess(char* givenLine, const ProcessOptions& options, ProcessEnd* end) {
  // A start that nobody else may stop has a watch of its own (an SRW lock
  // needs no tearing down): the one wait below serves every start.
  ProcessWatch own;
  ProcessOptions watched = options;
  if (watched.watch == nullptr) {
    initProcessWatch(&own);
    watched.watch = &own;
  }
  ProcessWatch* watch = watched.watch;
  StartedProcess started{};
  const int launched = startProcess(givenLine, watched, 0, &started, end);
  if (launched != 0 || started.process == nullptr) return launched;
  bool interrupted = false;
  const DWORD waited = waitChecking(started.process, options.timeLimit, options.stopCheck, &interrupted);
  const DWORD waitError = waited == WAIT_FAILED ? GetLastError() : 0;
  // At the limit, at the check's asking, or after a wait that failed, the
  // program is ended with all it started.
  if (waited != WAIT_OBJECT_0) endStartedProcess(watch, 0, interrupted);
  const int finished = finishProcess(&started, watch, end);
  if (waitError != 0) end->waitFailed = true;
  return waitError != 0 ? static_cast<int>(waitError) : finished;
}

int startProcess(char* commandLine, const ProcessOptions& options, std::uint64_t run, StartedProcess* started,
                 ProcessEnd* end) {
  started->process = nullptr;
  started->job = nullptr;
  if (options.watch == nullptr) return ERROR_INVALID_PARAMETER;
  ProcessOptions unlimited = options;
  // The caller keeps the time: the job is what a limit needs.
  unlimited.ownGroup = options.ownGroup || options.timeLimit > 0;
  unlimited.timeLimit = 0;
  return launch(commandLine, unlimited, run, &started->process, &started->job, end);
}

int finishProcess(StartedProcess* started, ProcessWatch* watch, ProcessEnd* end) {
  *end = ProcessEnd{};
  HandleGuard process(started->process);
  HandleGuard job(started->job);
  started->process = started->job = nullptr;
  AcquireSRWLockExclusive(&watch->lock);
  watch->process = nullptr;
  watch->job = nullptr;
  end->cancelled = watch->stopped;
  end->interrupted = !end->cancelled && watch->interrupted;
  end->timedOut = !end->cancelled && !end->interrupted && watch->expired;
  watch->expired = watch->interrupted = false;
  ReleaseSRWLockExclusive(&watch->lock);
  if (process.get() == nullptr) return 0;
  // Its end has been told; a wait that is over at once.
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    end->waitFailed = true;
    return static_cast<int>(GetLastError());
  }
  const bool ended = !end->timedOut && !end->cancelled && !end->interrupted;
  // A run that ended by itself leaves what it started running, as a start
  // without a job does.
  if (job.get() != nullptr && ended) killOnClose(job.get(), false);
  DWORD code = 0;
  if (ended && GetExitCodeProcess(process.get(), &code)) {
    end->statusKnown = true;
    end->status = static_cast<int>(code);
    // A program on Windows ends with a code alone: none is a signal's.
    end->signal = 0;
  }
  return 0;
}

int awaitStartedProcess(const StartedProcess& started, ProcessWatch* watch, std::uint64_t run,
                        const StopCheck& stopCheck) {
  if (started.process == nullptr) return 0;
  StopCheck asking = stopCheck;
  for (;;) {
    bool interrupted = false;
    const DWORD waited = waitChecking(started.process, 0, asking, &interrupted);
    if (waited == WAIT_OBJECT_0) return 0;
    if (waited == WAIT_FAILED) {
      const int error = static_cast<int>(GetLastError());
      endStartedProcess(watch, run, true);
      return error;
    }
    // Asked for its end: ended, and then waited for without asking again.
    endStartedProcess(watch, run, true);
    asking = StopCheck{};
  }
}

bool startedProcessEnded(const StartedProcess& started) {
  return started.process == nullptr || WaitForSingleObject(started.process, 0) == WAIT_OBJECT_0;
}

void endStartedProcess(ProcessWatch* watch, std::uint64_t run, bool interrupted) {
  AcquireSRWLockExclusive(&watch->lock);
  if (watch->process != nullptr && watch->run == run) {
    if (interrupted) {
      watch->interrupted = true;
    } else {
      watch->expired = true;
    }
    terminate(watch->process, watch->job);
  }
  ReleaseSRWLockExclusive(&watch->lock);
}

// The ends come through a completion port: the system's thread pool waits
// on each process handle (RegisterWaitForSingleObject) and posts its token
// to the port, where one thread takes them.
struct ProcessWaiter {
  HANDLE port;
};

namespace {

struct EndWatch {
  HANDLE port;
  std::uint64_t token;
  HANDLE wait;
};

void CALLBACK processEnded(void* context, BOOLEAN) {
  auto* watched = static_cast<EndWatch*>(context);
  PostQueuedCompletionStatus(watched->port, 0, 0, reinterpret_cast<LPOVERLAPPED>(watched));
}

}  // namespace

ProcessWaiter* openProcessWaiter() {
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return nullptr;
  auto* waiter = static_cast<ProcessWaiter*>(std::malloc(sizeof(ProcessWaiter)));
  if (waiter == nullptr) {
    CloseHandle(port);
    return nullptr;
  }
  waiter->port = port;
  return waiter;
}

// A job object ends the programs with the host, but removes nothing.
int holdFolderAtHostEnd(const char*, bool) { return ENOSYS; }

int watchProcessEnd(ProcessWaiter* waiter, const StartedProcess& started, std::uint64_t token) {
  auto* watched = static_cast<EndWatch*>(std::malloc(sizeof(EndWatch)));
  if (watched == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  watched->port = waiter->port;
  watched->token = token;
  if (!RegisterWaitForSingleObject(&watched->wait, started.process, processEnded, watched, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    const DWORD error = GetLastError();
    std::free(watched);
    return static_cast<int>(error);
  }
  return 0;
}

int awaitProcessEnds(ProcessWaiter* waiter, std::uint64_t* tokens, int capacity) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* posted = nullptr;
    if (!GetQueuedCompletionStatus(waiter->port, &bytes, &key, &posted, INFINITE)) {
      if (posted == nullptr) return -1;
      continue;
    }
    int count = 0;
    for (;;) {
      auto* watched = reinterpret_cast<EndWatch*>(posted);
      tokens[count++] = watched->token;
      // The callback has run: its wait is let go without waiting for it.
      UnregisterWait(watched->wait);
      std::free(watched);
      if (count == capacity || !GetQueuedCompletionStatus(waiter->port, &bytes, &key, &posted, 0)) break;
    }
    return count;
  }
}
