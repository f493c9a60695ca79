// Starting a program and waiting for its end, with an optional time limit
// that stops it and everything it started: the one place that knows how a
// platform starts a program, one implementation per platform. Knows nothing
// of the analysis.
#ifndef QUENDRIX_PROCESS_H
#define QUENDRIX_PROCESS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/types.h>
#endif

#include <cstdint>
#include <cstdio>

#include "system_error.h"

// How a started program ended.
struct ProcessEnd {
  bool timedOut;     // the time limit was reached, and the program stopped
  bool statusKnown;  // false when stopped, or reaped unseen (a host that
                     // ignores SIGCHLD has the kernel reap its children)
  int status;        // the exit code, or 128 + N when signal N ended it;
                     // on Windows the whole exit code
  bool cancelled;    // stopProcess ended it (or kept it from starting)
  bool interrupted;  // the caller's stop check asked for its end
  bool waitFailed;   // it started, but the wait for its end failed (the error is the call's)
};

// A check that the wait asks, every STOP_CHECK_MILLISECONDS while the
// program runs, whether the caller wants it ended (a thread that is
// interrupted): true ends it, with all it started, as a stop does.
struct StopCheck {
  bool (*wanted)(void* context) = nullptr;
  void* context = nullptr;
};
constexpr int STOP_CHECK_MILLISECONDS = 10;

// Lets another thread stop the program that a start is waiting for, with
// all it started, and keeps any later start from starting. Set up with
// initProcessWatch, torn down with destroyProcessWatch once no start and no
// stopProcess uses it any more.
struct ProcessWatch {
#ifdef _WIN32
  SRWLOCK lock;
  HANDLE process;  // the program that runs now, or null
  HANDLE job;      // its job object, or null
#else
  pthread_mutex_t lock;
  pid_t running;   // the program that runs now (not reaped yet), or 0
  int descriptor;  // its pid descriptor taken at its start, or -1
  int channel;     // its keeper's channel (keeper.h), or -1 for a child of the host's own
#endif
  bool stopped;    // stopProcess was called: nothing starts any more
  // For a start that returns at once (startProcess): which run runs now,
  // and how endStartedProcess ended it.
  std::uint64_t run;
  bool expired;      // at its time limit
  bool interrupted;  // at the caller's asking
};

// Where a program starts, and how its command line is written.
struct ProcessFolder {
#ifdef _WIN32
  // Null: the caller's current folder, and the command line in the ANSI
  // code page (CreateProcessA). Otherwise the folder, and the command line
  // in UTF-8 (CreateProcessW).
  const wchar_t* path = nullptr;
#else
  int descriptor = -1;       // an open folder, or -1 for the caller's current one
  const char* path = nullptr;  // the same folder's absolute name, for C libraries
                               // that cannot start a program in a descriptor's folder
#endif
};

// Where a started program's standard output and error go, and the
// environment it gets: the caller's own for what is null.
struct ProcessConsole {
#ifdef _WIN32
  const wchar_t* outputTo = nullptr;     // file names
  const wchar_t* errorTo = nullptr;
  const wchar_t* environment = nullptr;  // NAME=VALUE strings, each ending in a zero, and a zero after the last
#else
  const char* outputTo = nullptr;        // absolute file names
  const char* errorTo = nullptr;
  char* const* environment = nullptr;    // NAME=VALUE strings, a null after the last
#endif
  bool outputAppends = false;  // written at the file's end; else the file is emptied first
  bool errorAppends = false;
};

struct ProcessOptions {
  int timeLimit = 0;     // milliseconds; 0: no limit
  bool ownGroup = false; // a process group (job) of its own even without a
                         // limit, so that all it starts can be stopped
  bool endsLeftovers = false;  // at the program's end, what it left running
                               // is ended too (where its keeper sees it)
  ProcessFolder folder;
  ProcessWatch* watch = nullptr;  // null, or how another thread may stop it
  StopCheck stopCheck;            // with a watch: how the caller may end it
  const ProcessConsole* console = nullptr;  // null: the caller's console and environment
  // The program's arguments as words of their own (a null after the last),
  // the first naming the program; null: the command line's words.
  char* const* words = nullptr;
  // Files of the run's own (names in the folder; null or "" for none) that
  // whatever ends the program at the host's death removes then (the keeper).
  const char* ownFiles[3] = {nullptr, nullptr, nullptr};
  // The program's standard input, output and error, each an open file, or
  // null for the caller's own (or the console's file).
  std::FILE* streams[3] = {nullptr, nullptr, nullptr};
#ifndef _WIN32
  int inherited = -1;    // a descriptor that the program gets as its
                         // descriptor 3, or -1; it is never 3 itself
#endif
};

// Starts the program named by the first word of commandLine, found by the
// platform's search for executables, with the caller's environment, in the
// folder of options (the caller's current one by default), without passing
// on any open handle but the one inherited names, and waits for its end. With a timeLimit above 0
// (milliseconds), a program that has not ended by then is stopped, with
// every process it started that it has not sent away (a new session, a job
// of its own), and the call returns once it has ended; with 0 and no group
// of its own the wait has no limit and the program stays in the caller's
// process group. Releases what the start returned. Returns 0 once the
// program has ended, whatever its exit status, and fills end; otherwise the
// cause: the system's error number (errno values on POSIX, GetLastError
// codes on Windows) or PROCESS_NO_PROGRAM. commandLine may be modified by
// the platform (Windows takes it writable) but stays a string.
int runProcess(char* commandLine, const ProcessOptions& options, ProcessEnd* end);

// A program started by startProcess, until finishProcess.
struct StartedProcess {
#ifdef _WIN32
  HANDLE process;
  HANDLE job;
#else
  pid_t child;     // 0 when it did not start
  int descriptor;  // a descriptor that becomes readable at its end, or -1:
                   // its keeper's channel when kept, else a pid descriptor
  bool kept;       // started through the keeper, whose child it is
  bool known;      // descriptor is the pid descriptor that its start took:
                   // every wait goes through it, never through the number
#endif
};

// Starts the program as runProcess does, under options.watch (which it
// needs) as run number run, and returns at once: 0 with started filled, or
// the cause as runProcess gives it. A stop that came first starts nothing:
// 0 with end->cancelled and no child. The time limit is the caller's (see
// endStartedProcess), and the stop check is not asked.
int startProcess(char* commandLine, const ProcessOptions& options, std::uint64_t run, StartedProcess* started,
                 ProcessEnd* end);
// Once the started program has ended (or has been ended): reaps it, lets
// the watch go, and fills end as runProcess does. 0, or the error of a
// wait that failed.
int finishProcess(StartedProcess* started, ProcessWatch* watch, ProcessEnd* end);
// Blocks until the started program, run number run of watch, has ended,
// asking stopCheck (if any) every STOP_CHECK_MILLISECONDS: one that wants
// the end has it ended with all it started, as endStartedProcess(watch, run,
// true) does, and the wait goes on for that end. 0, or the error of a wait
// that failed, after which the program is ended too.
int awaitStartedProcess(const StartedProcess& started, ProcessWatch* watch, std::uint64_t run,
                        const StopCheck& stopCheck);
// Whether the started program has ended (or never started), without
// reaping it; a program reaped meanwhile counts as ended.
bool startedProcessEnded(const StartedProcess& started);
// Ends run number run of watch, if it runs now, with all it started: at its
// time limit (end->timedOut) or, interrupted, at the caller's asking.
void endStartedProcess(ProcessWatch* watch, std::uint64_t run, bool interrupted);

// One waiter for the ends of many started programs, each told by a token:
// the readiness of the keeper's channel or of a pid descriptor under epoll
// on Linux, a completion port on Windows. Null where a program's end comes
// through no descriptor (no keeper and Linux before 5.3): then each start
// waits on a thread of its own.
struct ProcessWaiter;
ProcessWaiter* openProcessWaiter();
// Has waiter tell token once started's program has ended: 0, or the error.
int watchProcessEnd(ProcessWaiter* waiter, const StartedProcess& started, std::uint64_t token);
// Waits until at least one watched program has ended, and puts up to
// capacity of their tokens into tokens: their count, or -1 where the wait
// failed (the waiter is then of no more use).
int awaitProcessEnds(ProcessWaiter* waiter, std::uint64_t* tokens, int capacity);

// Whether the program that commandLine's first word names is one that a
// start in folder would find and may run: 0, or the error that the start
// would give (PROCESS_NO_PROGRAM for a command line without a word). On
// POSIX systems as the start looks (PATH, or the folder for a name with a
// slash); on Windows by the system's search for programs (SearchPathW,
// ".exe" added to a name without an extension).
int findProgramOf(const char* commandLine, const ProcessFolder& folder);

// The same for the program named by a word of its own (any bytes but a zero).
int findProgramNamed(const char* program, const ProcessFolder& folder);

// The same in the caller's current folder, with nobody to stop it.
inline int runProcessToEnd(char* commandLine, int timeLimit, ProcessEnd* end) {
  ProcessOptions options{};
  options.timeLimit = timeLimit;
#ifndef _WIN32
  options.folder.descriptor = -1;
  options.inherited = -1;
#endif
  return runProcess(commandLine, options, end);
}

// Has the folder (a path) removed with all it holds when the host ends,
// however it ends, where whatever ends its programs at its death can (the
// keeper, on Linux); held false, no longer. 0, or the error that kept it from
// being told; ENOSYS where nothing would remove it.
int holdFolderAtHostEnd(const char* folder, bool held);

// 0, or the error that kept the watch from being set up.
int initProcessWatch(ProcessWatch* watch);
void destroyProcessWatch(ProcessWatch* watch);
// Stops the program that runs under watch now, with all it started, as the
// time limit does, and keeps any later start under it from starting. Safe
// from any thread while a start waits.
void stopProcess(ProcessWatch* watch);
// Whether stopProcess was called on watch; safe from any thread.
bool processWatchStopped(ProcessWatch* watch);

#endif
