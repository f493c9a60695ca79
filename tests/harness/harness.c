/* The library as a JVM sees it, where no JVM runs: one program of C that
 * loads the library (dlopen, or LoadLibrary on Windows), finds every entry
 * point of src/jni/entry_points.txt under its JNI name, and calls them
 * through the fake JNIEnv of fake_jni.h. One table of scenarios, run
 * natively, under musl's loader, under qemu and under Wine.
 *
 *   harness --list                              the cases, one per line
 *   harness LIBRARY FIXTURE ANALYSERS CASE      runs one case
 *
 * LIBRARY is the library to load, FIXTURE the tests' stand-in analyser,
 * ANALYSERS the folder of zurevoro (put first on PATH). Each case runs in a
 * scratch folder of its own, which it removes; the exit status is 0 when
 * every check held, 1 when one failed (each failure is printed), 2 for a
 * wrong call. With QUENDRIX_EMULATED set (qemu-user, which cannot report a
 * failed exec back to the start), the checks that need that report are
 * left out. */
#ifndef _WIN32
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <io.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "fake_jni.h"

static int failures = 0;

#define CHECK(condition, ...)                                       \
  do {                                                              \
    if (!(condition)) {                                             \
      ++failures;                                                   \
      printf("%s:%d: failed: %s: ", __FILE__, __LINE__, #condition); \
      printf(__VA_ARGS__);                                          \
      printf("\n");                                                 \
      fflush(stdout);                                               \
    }                                                               \
  } while (0)

/* ---- The platform's ways: library, time, files, threads, processes. */

#ifdef _WIN32
static void* openLibrary(const char* path) { return (void*)LoadLibraryA(path); }
static void* symbolOf(void* library, const char* name) {
  return (void*)(intptr_t)GetProcAddress((HMODULE)library, name);
}
static long milliseconds(void) { return (long)GetTickCount64(); }
static void pauseFor(int ms) { Sleep((DWORD)ms); }
static int exists(const char* path) { return _access(path, 0) == 0; }
static int changeFolder(const char* path) { return SetCurrentDirectoryA(path) ? 0 : -1; }
static int makeFolder(const char* path) { return CreateDirectoryA(path, NULL) ? 0 : -1; }
static void setVariable(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
  _putenv_s(name, value);
}
static const char* pathSeparator = ";";
static const char* folderSeparator = "\\";
#else
static void* openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* symbolOf(void* library, const char* name) { return dlsym(library, name); }
static long milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}
static void pauseFor(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}
static int exists(const char* path) { return access(path, F_OK) == 0; }
static int changeFolder(const char* path) { return chdir(path); }
static int makeFolder(const char* path) { return mkdir(path, 0700); }
static void setVariable(const char* name, const char* value) { setenv(name, value, 1); }
static const char* pathSeparator = ":";
static const char* folderSeparator = "/";
#endif

/* The current folder's absolute name into folder (size bytes). */
static void currentFolder(char* folder, size_t size) {
#ifdef _WIN32
  if (GetCurrentDirectoryA((DWORD)size, folder) == 0) abort();
#else
  if (getcwd(folder, size) == NULL) abort();
#endif
}

/* Whether the process of number pid has ended (or was never there). */
static int processEnded(unsigned long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
  if (process == NULL) return 1;
  const int ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  return kill((pid_t)pid, 0) != 0;
#endif
}

typedef void* (*ThreadBody)(void*);

#ifdef _WIN32
struct ThreadStart {
  ThreadBody body;
  void* argument;
  void* result;
  HANDLE handle;
};
static DWORD WINAPI threadMain(void* argument) {
  struct ThreadStart* start = argument;
  start->result = start->body(start->argument);
  return 0;
}
typedef struct ThreadStart* Thread;
static Thread startThread(ThreadBody body, void* argument) {
  struct ThreadStart* start = calloc(1, sizeof *start);
  if (start == NULL) abort();
  start->body = body;
  start->argument = argument;
  start->handle = CreateThread(NULL, 0, threadMain, start, 0, NULL);
  if (start->handle == NULL) abort();
  return start;
}
static void* joinThread(Thread thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  void* result = thread->result;
  free(thread);
  return result;
}
#else
typedef pthread_t Thread;
static Thread startThread(ThreadBody body, void* argument) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, argument) != 0) abort();
  return thread;
}
static void* joinThread(Thread thread) {
  void* result = NULL;
  pthread_join(thread, &result);
  return result;
}
#endif

/* Removes a scratch folder and all in it. */
static void removeTree(const char* path) {
#ifdef _WIN32
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s\\*", path);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
      char inner[MAX_PATH];
      snprintf(inner, sizeof inner, "%s\\%s", path, found.cFileName);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(inner);
      } else {
        DeleteFileA(inner);
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(path);
#else
  DIR* folder = opendir(path);
  if (folder != NULL) {
    for (struct dirent* e; (e = readdir(folder)) != NULL;) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char inner[4096];
      snprintf(inner, sizeof inner, "%s/%s", path, e->d_name);
      struct stat status;
      if (lstat(inner, &status) == 0 && S_ISDIR(status.st_mode)) {
        removeTree(inner);
      } else {
        unlink(inner);
      }
    }
    closedir(folder);
  }
  rmdir(path);
#endif
}

/* A scratch folder of the case's own, made into scratch (size bytes). */
static int makeScratch(char* scratch, size_t size) {
#ifdef _WIN32
  char temporary[MAX_PATH];
  if (GetTempPathA(sizeof temporary, temporary) == 0) return -1;
  /* Wine's process ids repeat from run to run: a folder that an ended run
   * left is passed over. */
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    snprintf(scratch, size, "%squendrix-harness-%lu-%u", temporary, (unsigned long)GetCurrentProcessId(), attempt);
    if (CreateDirectoryA(scratch, NULL)) return 0;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return -1;
  }
  return -1;
#else
  snprintf(scratch, size, "/tmp/quendrix-harness-XXXXXX");
  return mkdtemp(scratch) != NULL ? 0 : -1;
#endif
}

/* Whether the folder holds nothing. */
static int isEmptyFolder(const char* path) {
  int entries = 0;
#ifdef _WIN32
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s\\*", path);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    entries += strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0;
  } while (FindNextFileA(search, &found));
  FindClose(search);
#else
  DIR* folder = opendir(path);
  if (folder == NULL) return 0;
  for (struct dirent* e; (e = readdir(folder)) != NULL;) entries += e->d_name[0] != '.';
  closedir(folder);
#endif
  return entries == 0;
}

/* ---- The library and its entry points, all of them by the one list. */

static const char* const entryPointNames[] = {
#include "entry_points.inc"
};
enum { ENTRY_POINTS = sizeof entryPointNames / sizeof entryPointNames[0] };
static void* entryPoints[ENTRY_POINTS];

static void loadLibrary(const char* path) {
  void* library = openLibrary(path);
  if (library == NULL) {
    printf("the library did not load: %s\n", path);
    exit(1);
  }
  int missing = 0;
  for (int i = 0; i < ENTRY_POINTS; ++i) {
    if ((entryPoints[i] = symbolOf(library, entryPointNames[i])) == NULL) {
      printf("no entry point %s\n", entryPointNames[i]);
      missing = 1;
    }
  }
  if (missing) exit(1);
}

/* The entry point of that JNI name. */
static void* entryPoint(const char* name) {
  for (int i = 0; i < ENTRY_POINTS; ++i) {
    if (strcmp(entryPointNames[i], name) == 0) return entryPoints[i];
  }
  printf("%s is not in the list of entry points\n", name);
  exit(2);
}

typedef jint(JNICALL* IntEntry)(JNIEnv*, jobject);
typedef jint(JNICALL* MakeEntry)(JNIEnv*, jobject, jstring);
typedef jstring(JNICALL* ResultEntry)(JNIEnv*, jobject);
typedef jint(JNICALL* LimitEntry)(JNIEnv*, jobject, jint);
typedef jlong(JNICALL* OpenEntry)(JNIEnv*, jclass, jstring, jbyteArray, jbyteArray, jint, jint, jintArray,
                                  jobjectArray);
typedef jint(JNICALL* BeginEntry)(JNIEnv*, jclass, jlong, jbyteArray, jboolean, jlong, jlong);
typedef void(JNICALL* AwaitEntry)(JNIEnv*, jclass, jlong, jlong);
typedef void(JNICALL* EndRunEntry)(JNIEnv*, jclass, jlong, jlong, jboolean);
typedef jint(JNICALL* ReadEntry)(JNIEnv*, jclass, jlong, jbyteArray);
typedef jbyteArray(JNICALL* BytesEntry)(JNIEnv*, jclass, jlong);
typedef jbyteArray(JNICALL* CodesEntry)(JNIEnv*, jclass);
typedef jint(JNICALL* StatusEntry)(JNIEnv*, jclass, jlong);
typedef void(JNICALL* HandleEntry)(JNIEnv*, jclass, jlong);

#define STATIC_ENTRY(type, method) ((type)entryPoint("Java_org_quendrix_Quendrix_" method))
#define INSTANCE_ENTRY(type, method) ((type)entryPoint("Java_org_quendrix_AnalyserNatives_" method))

static struct FakeEnv fake;
static JNIEnv* env;

static jint init(void) { return STATIC_ENTRY(IntEntry, "initAnalysis")(env, NULL); }
static jint make(const char* text) { return STATIC_ENTRY(MakeEntry, "makeAnalysis")(env, NULL, fakeStringOf(&fake, text)); }
static jstring result(void) { return STATIC_ENTRY(ResultEntry, "getAnalysisResult")(env, NULL); }
static jint setLimit(jint limit) { return STATIC_ENTRY(LimitEntry, "setAnalysisTimeLimit")(env, NULL, limit); }
static jint exitStatus(void) { return STATIC_ENTRY(IntEntry, "getAnalysisExitStatus")(env, NULL); }

/* The code that the library gives the name in a "NAME=code" table, or -1. */
static int codeNamed(const char* table, const char* name) {
  char method[128];
  snprintf(method, sizeof method, "Java_org_quendrix_AnalyserNatives_%s", table);
  jbyteArray lines = ((CodesEntry)entryPoint(method))(env, NULL);
  if (lines == NULL) return -1;
  char text[1024];
  const jsize length = fakeLength(lines) < (jsize)sizeof text - 1 ? fakeLength(lines) : (jsize)sizeof text - 1;
  memcpy(text, fakeByteData(lines), (size_t)length);
  text[length] = '\0';
  const size_t wanted = strlen(name);
  for (char* line = text; line != NULL && *line != '\0';) {
    char* end = strchr(line, '\n');
    if (strncmp(line, name, wanted) == 0 && line[wanted] == '=') return atoi(line + wanted + 1);
    line = end != NULL ? end + 1 : NULL;
  }
  return -1;
}
static int reason(const char* name) { return codeNamed("reasonCodes", name); }
static int openFailure(const char* name) { return codeNamed("openFailureCodes", name); }

/* ---- Helpers of the cases. */

static const char* fixture;
static const char* self;
static char libraryPath[4096];
static char analysers[4096];

static void writeFile(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  if (file == NULL || fputs(text, file) < 0 || fclose(file) != 0) {
    printf("cannot write %s\n", path);
    exit(1);
  }
}

/* trelk.ini's first line: the fixture with the words given. */
static void configure(const char* words) {
  char line[4096];
  snprintf(line, sizeof line, "%s %s\n", fixture, words);
  writeFile("trelk.ini", line);
  init();
}

/* makeAnalysis, with what it wrote to standard output (read as text) in
 * said (size bytes). */
static jint makeSaying(const char* text, char* said, size_t size) {
  fflush(stdout);
#ifdef _WIN32
  const int saved = _dup(1);
  const int into = _open("said.txt", _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  _dup2(into, 1);
  _close(into);
#else
  const int saved = dup(1);
  const int into = open("said.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(into, 1);
  close(into);
#endif
  const jint made = make(text);
  fflush(stdout);
#ifdef _WIN32
  _dup2(saved, 1);
  _close(saved);
#else
  dup2(saved, 1);
  close(saved);
#endif
  said[0] = '\0';
  FILE* file = fopen("said.txt", "r");
  if (file != NULL) {
    const size_t got = fread(said, 1, size - 1, file);
    said[got] = '\0';
    fclose(file);
  }
  remove("said.txt");
  return made;
}

/* A piece as a C string of its units (all below 256), freed by the caller. */
static char* narrow(jstring piece) {
  const jsize length = fakeLength(piece);
  char* text = malloc((size_t)length + 1);
  if (text == NULL) abort();
  for (jsize i = 0; i < length; ++i) text[i] = (char)fakeUnits(piece)[i];
  text[length] = '\0';
  return text;
}

/* The pieces until the end of the output, joined, freed by the caller. */
static char* drain(void) {
  size_t used = 0;
  char* all = calloc(1, 1);
  for (jstring line; (line = result()) != NULL;) {
    char* piece = narrow(line);
    const size_t length = strlen(piece);
    all = realloc(all, used + length + 1);
    if (all == NULL) abort();
    memcpy(all + used, piece, length + 1);
    used += length;
    free(piece);
  }
  return all;
}

static int emulated(void) { return getenv("QUENDRIX_EMULATED") != NULL; }

/* The two numbers of the fixture's family, from pids.txt once it is whole. */
static int familyOf(unsigned long* parent, unsigned long* child) {
  *parent = *child = 0;
  FILE* pids = fopen("pids.txt", "r");
  if (pids == NULL) return 0;
  const int read = fscanf(pids, "%lu %lu", parent, child);
  fclose(pids);
  return read == 2;
}

/* Waits for the family's end, a minute at most (a bound against a hang on
 * a loaded machine): whether both have ended. */
static int familyEnded(unsigned long parent, unsigned long child) {
  for (int waited = 0; waited < 60000; waited += 10) {
    if (processEnded(parent) && processEnded(child)) return 1;
    pauseFor(10);
  }
  return 0;
}

/* ---- Peers: a second process of the harness, in the same folder. */

static int runPeer(const char* name);

#ifdef _WIN32
typedef HANDLE Peer;
static Peer startPeer(const char* name) {
  char commandLine[8192];
  snprintf(commandLine, sizeof commandLine, "\"%s\" \"%s\" \"%s\" \"%s\" --peer %s", self, libraryPath, fixture,
           analysers, name);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &started)) return NULL;
  CloseHandle(started.hThread);
  return started.hProcess;
}
static int awaitPeer(Peer peer) {
  if (peer == NULL) return -1;
  WaitForSingleObject(peer, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(peer, &code);
  CloseHandle(peer);
  return (int)code;
}
#else
typedef pid_t Peer;
static Peer startPeer(const char* name) {
  fflush(stdout);
  const pid_t peer = fork();
  if (peer == 0) _exit(runPeer(name));
  return peer;
}
static int awaitPeer(Peer peer) {
  int status = 0;
  if (peer <= 0 || waitpid(peer, &status, 0) != peer) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

/* The peer of the lock case: a run that holds the folder until go.txt. */
static int holdTheFolder(void) {
  configure("meet started.txt go.txt -i in.txt -o out.txt");
  const jint made = make("first");
  char* got = drain();
  const int held = made == 1 && strcmp(got, "met\n") == 0;
  free(got);
  return held ? 0 : 1;
}

/* ---- The cases. */

/* The default command line starts zurevoro, found on PATH; its output comes
 * back line by line and the work files go at its end. */
static void cycleWithTheDefaultCommandLine(void) {
  CHECK(init() == 0, "no trelk.ini: the default command line");
  CHECK(make("hello harness\n") == 1, "the run");
  const char* expected[] = {"0\thello\n", "6\tharness\n"};
  for (int i = 0; i < 2; ++i) {
    jstring line = result();
    CHECK(line != NULL, "line %d", i);
    if (line == NULL) return;
    char* text = narrow(line);
    CHECK(strcmp(text, expected[i]) == 0, "line %d is '%s'", i, text);
    free(text);
  }
  CHECK(result() == NULL, "the end of the output");
  CHECK(!exists("in.txt") && !exists("out.txt") && !exists("err.txt"), "the work files are removed");
  CHECK(exitStatus() == 0, "zurevoro's exit status");
  CHECK(STATIC_ENTRY(IntEntry, "finalAnalysis")(env, NULL) == 0, "finalAnalysis");
}

/* A line longer than 259 bytes comes in pieces of 259 bytes; every byte of
 * the Latin-1 range comes back as the character of its value. */
static void piecesOf259Bytes(void) {
  configure("emit 61*600.0A.E9.FF.0A -i in.txt -o out.txt");
  CHECK(make("x") == 1, "the run");
  const jsize lengths[] = {259, 259, 83, 3};
  for (int i = 0; i < 4; ++i) {
    jstring piece = result();
    CHECK(piece != NULL, "piece %d", i);
    if (piece == NULL) return;
    CHECK(fakeLength(piece) == lengths[i], "piece %d is %d units", i, (int)fakeLength(piece));
    if (i == 3) {
      const jchar* units = fakeUnits(piece);
      CHECK(units[0] == 0xE9 && units[1] == 0xFF && units[2] == '\n', "the high bytes as themselves");
    }
  }
  CHECK(result() == NULL, "the end");
}

/* The messages of failed runs, on standard output. */
static void theMessages(void) {
  char said[1024];
  CHECK(makeSaying("x", said, sizeof said) == 0, "before initAnalysis");
  CHECK(strcmp(said, "Input file error") == 0, "said '%s'", said);
  if (!emulated()) {
    writeFile("trelk.ini", "quendrix-no-such-program -i in.txt -o out.txt\n");
    init();
    CHECK(makeSaying("x", said, sizeof said) == 0, "a missing program");
    CHECK(strcmp(said, "CreateProcess failed: \"quendrix-no-such-program -i in.txt -o out.txt\"\n") == 0,
          "said '%s'", said);
    CHECK(exists("in.txt"), "the input file stays");
  }
  /* A first line longer than 259 bytes runs nothing. */
  char line[400];
  snprintf(line, sizeof line, "%s none -i in.txt", fixture);
  const size_t used = strlen(line);
  CHECK(used < 260, "the fixture's name is short enough (%u bytes)", (unsigned)used);
  if (used >= 260) return;
  memset(line + used, ' ', 260 - used);
  line[260] = '\n';
  line[261] = '\0';
  writeFile("trelk.ini", line);
  init();
  CHECK(makeSaying("x", said, sizeof said) == 0, "a line of 260 bytes");
  CHECK(strcmp(said, "Command line in trelk.ini longer than 259 bytes\n") == 0, "said '%s'", said);
}

/* The time limit ends a slow analyser with all it started; the exit status
 * of one that ends by itself is kept. */
static void timeLimitAndExitStatus(void) {
  configure("exit 7 -i in.txt -o out.txt");
  CHECK(make("x") == 1, "the run");
  CHECK(exitStatus() == 7, "exit status %d", (int)exitStatus());
  configure("family pids.txt -i in.txt -o out.txt");
  /* On a loaded machine (or under qemu) the limit may come before the
   * family has written its numbers: then the run is made again with a
   * longer limit, until one came after them. */
  unsigned long parent = 0, child = 0;
  for (int limit = 300; limit <= 19200; limit *= 4) {
    remove("pids.txt");
    CHECK(setLimit(limit) == 0, "setAnalysisTimeLimit");
    const long began = milliseconds();
    char said[1024];
    CHECK(makeSaying("x", said, sizeof said) == 0, "a run over the limit fails");
    const long took = milliseconds() - began;
    CHECK(strstr(said, "Time limit exceeded: \"") == said, "said '%s'", said);
    CHECK(took >= limit - 10 && took < limit + 20000, "took %ld ms at a limit of %d ms", took, limit);
    CHECK(exitStatus() == -1, "no exit status after the limit");
    CHECK(result() == NULL, "what a stopped analyser wrote is no result");
    if (familyOf(&parent, &child)) break;
  }
  CHECK(parent != 0 && child != 0, "the family's numbers");
  /* The family ignores SIGTERM: the limit ends it for good. */
  CHECK(familyEnded(parent, child), "the analyser %lu and what it started, %lu, ended with it", parent, child);
  CHECK(setLimit(-1) == -1 && setLimit(0) == 0, "a negative limit is refused");
}

/* While one process's analyser runs, another process in the same folder is
 * told that the input file is in use, and gets its own run once it is over.
 * The wait for the other start is a bound against a hang (qemu and Wine
 * start slowly on a loaded machine), not a speed goal. */
static void lockAcrossProcesses(void) {
  const Peer other = startPeer("hold");
  for (int waited = 0; !exists("started.txt") && waited < 120000; waited += 5) pauseFor(5);
  CHECK(exists("started.txt"), "the other process's analyser started");
  configure("meet started.txt go.txt -i in.txt -o out.txt");
  char said[1024];
  CHECK(makeSaying("second", said, sizeof said) == 0, "a run while the other's goes on");
  CHECK(strcmp(said, "Input file in use by another process: \"in.txt\"\n") == 0, "said '%s'", said);
  writeFile("go.txt", "");
  CHECK(awaitPeer(other) == 0, "the other process got its own result");
  remove("started.txt");
  remove("go.txt");
  configure("echo -i in.txt -o out.txt");
  CHECK(make("mine\n") == 1, "a run once the other's is over");
  char* got = drain();
  CHECK(strcmp(got, "mine\n") == 0, "got '%s'", got);
  free(got);
}

/* Several threads calling the entry points at once: every run succeeds and
 * hands back whole lines of the texts. */
enum { THREADS = 4, CYCLES = 25 };

static void* wholeCycles(void* argument) {
  const long thread = (long)(intptr_t)argument;
  long* bad = calloc(1, sizeof(long));
  if (bad == NULL) abort();
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    char text[64];
    snprintf(text, sizeof text, "thread %ld cycle %d\nsecond line\n", thread, cycle);
    /* The static API is one state: another thread's make may come between
     * this one's make and its reads, but every line must be whole. */
    if (make(text) != 1) ++*bad;
    for (jstring line; (line = result()) != NULL;) {
      char* got = narrow(line);
      const size_t length = strlen(got);
      if (length == 0 || got[length - 1] != '\n' ||
          (strncmp(got, "thread ", 7) != 0 && strcmp(got, "second line\n") != 0)) {
        ++*bad;
      }
      free(got);
    }
  }
  return bad;
}

static void severalThreads(void) {
  configure("echo -i in.txt -o out.txt -e err.txt");
  Thread threads[THREADS];
  for (long i = 0; i < THREADS; ++i) threads[i] = startThread(wholeCycles, (void*)(intptr_t)i);
  for (int i = 0; i < THREADS; ++i) {
    long* bad = joinThread(threads[i]);
    CHECK(*bad == 0, "thread %d: %ld bad runs or lines", i, *bad);
    free(bad);
  }
  while (result() != NULL) {
  }
  CHECK(!exists("in.txt") && !exists("out.txt"), "nothing is left behind");
}

/* An instance in a folder of its own: its output as bytes, its failures as
 * reasons with their messages, and its stop. */
static jlong openInstance(const char* folder, const char* commandLine, int limit, int* failure) {
  jintArray failed = fakeInts(&fake, 3);
  const jlong handle = INSTANCE_ENTRY(OpenEntry, "open")(
      env, NULL, fakeStringOf(&fake, folder), fakeBytes(&fake, folder, (jsize)strlen(folder)),
      fakeBytes(&fake, commandLine, (jsize)strlen(commandLine)), 1, limit, failed, NULL);
  *failure = fakeIntData(failed)[0];
  return handle;
}

/* A run as the Java side makes it on a platform thread: begun, waited for
 * on this thread, finished; run number 1 each time. */
static jint analyseText(jlong handle, const char* text) {
  const jint begun = INSTANCE_ENTRY(BeginEntry, "begin")(env, NULL, handle, fakeBytes(&fake, text, (jsize)strlen(text)),
                                                         JNI_FALSE, 0, 1);
  if (begun != 0) return begun;
  INSTANCE_ENTRY(AwaitEntry, "await")(env, NULL, handle, 1);
  return INSTANCE_ENTRY(StatusEntry, "finish")(env, NULL, handle);
}

static char* instanceOutput(jlong handle, size_t* length) {
  jbyteArray chunk = fakeBytes(&fake, NULL, 65536);
  char* all = calloc(1, 1);
  *length = 0;
  for (jint got; (got = INSTANCE_ENTRY(ReadEntry, "readOutput")(env, NULL, handle, chunk)) > 0;) {
    all = realloc(all, *length + (size_t)got + 1);
    if (all == NULL) abort();
    memcpy(all + *length, fakeByteData(chunk), (size_t)got);
    *length += (size_t)got;
  }
  all[*length] = '\0';
  return all;
}

static char* failureOf(jlong handle) {
  jbyteArray text = INSTANCE_ENTRY(BytesEntry, "failure")(env, NULL, handle);
  char* copy = calloc(1, (size_t)fakeLength(text) + 1);
  if (copy == NULL) abort();
  memcpy(copy, fakeByteData(text), (size_t)fakeLength(text));
  return copy;
}

static void freeInstance(jlong handle) { INSTANCE_ENTRY(HandleEntry, "free")(env, NULL, handle); }

struct StopLater {
  jlong handle;
  int afterMs;
};

static void* stopAfter(void* argument) {
  const struct StopLater* stop = argument;
  pauseFor(stop->afterMs);
  INSTANCE_ENTRY(HandleEntry, "stop")(env, NULL, stop->handle);
  return NULL;
}

/* The time limit, which the caller keeps: run 1 ended as at its limit. */
static void* limitAfter(void* argument) {
  const struct StopLater* limit = argument;
  pauseFor(limit->afterMs);
  INSTANCE_ENTRY(EndRunEntry, "endRun")(env, NULL, limit->handle, 1, JNI_FALSE);
  return NULL;
}

static void instanceNatives(void) {
  char folder[4096];
  currentFolder(folder, sizeof folder - 16);
  strcat(folder, folderSeparator);
  strcat(folder, "own");
  makeFolder(folder);
  char line[4096];
  int failure = -1;
  snprintf(line, sizeof line, "%s emit 61.0D.0A.00.FF*70000.0A -i in.txt -o out.txt -e err.txt", fixture);
  jlong handle = openInstance(folder, line, 0, &failure);
  CHECK(handle != 0, "open failed: %d", failure);
  if (handle == 0) return;
  CHECK(analyseText(handle, "x") == 0, "the run");
  size_t length = 0;
  char* got = instanceOutput(handle, &length);
  CHECK(length == 4 + 70000 + 1 && memcmp(got, "a\r\n\0\377", 5) == 0 && got[length - 1] == '\n',
        "every byte as it is (%u bytes)", (unsigned)length);
  free(got);
  CHECK(INSTANCE_ENTRY(StatusEntry, "exitStatus")(env, NULL, handle) == 0, "the exit status");
  CHECK(isEmptyFolder(folder), "the work files are removed");
  freeInstance(handle);

  snprintf(line, sizeof line, "%s fail no-lexicon -i in.txt -o out.txt -e err.txt", fixture);
  handle = openInstance(folder, line, 0, &failure);
  const jint silent = analyseText(handle, "x");
  CHECK(silent == reason("OUTPUT"), "an analyser that writes no output fails the run (%d)", (int)silent);
  char* message = failureOf(handle);
  CHECK(strncmp(message, "No output \"out.txt\": ", 21) == 0 && strstr(message, " (exit status 1; no-lexicon)") != NULL,
        "failure '%s'", message);
  free(message);
  jbyteArray errors = INSTANCE_ENTRY(BytesEntry, "errorText")(env, NULL, handle);
  CHECK(fakeLength(errors) >= 11 && memcmp(fakeByteData(errors), "no-lexicon", 10) == 0, "the error file's text");
  CHECK(INSTANCE_ENTRY(StatusEntry, "exitStatus")(env, NULL, handle) == 1, "its exit status");
  freeInstance(handle);

  handle = openInstance(folder, "quendrix-no-such-program -i in.txt -o out.txt", 0, &failure);
  CHECK(handle == 0 && failure == openFailure("NO_PROGRAM"), "a missing program is refused as the instance is made (%d)",
        failure);
  snprintf(line, sizeof line, "%s echo -o out.txt", fixture);
  handle = openInstance(folder, line, 0, &failure);
  CHECK(handle == 0 && failure == openFailure("NO_INPUT_FILE"), "a command line without an input file (%d)", failure);
  char missing[4200];
  snprintf(missing, sizeof missing, "%s%smissing", folder, folderSeparator);
  snprintf(line, sizeof line, "%s echo -i in.txt", fixture);
  handle = openInstance(missing, line, 0, &failure);
  CHECK(handle == 0 && failure == openFailure("BAD_FOLDER"), "a folder that is not there (%d)", failure);

  snprintf(line, sizeof line, "%s sleep 60000 -i in.txt -o out.txt", fixture);
  handle = openInstance(folder, line, 300, &failure);
  struct StopLater limit = {handle, 300};
  Thread limiter = startThread(limitAfter, &limit);
  long began = milliseconds();
  const jint limited = analyseText(handle, "x");
  joinThread(limiter);
  CHECK(limited == reason("TIME_LIMIT") && milliseconds() - began < 20000, "the limit ends the run (%d)", (int)limited);
  freeInstance(handle);

  handle = openInstance(folder, line, 0, &failure);
  struct StopLater stop = {handle, 200};
  Thread stopper = startThread(stopAfter, &stop);
  began = milliseconds();
  const jint stopped = analyseText(handle, "x");
  joinThread(stopper);
  CHECK(stopped == reason("CLOSED") && milliseconds() - began < 20000, "a stop from another thread ends the run (%d)",
        (int)stopped);
  CHECK(isEmptyFolder(folder), "and its work files");
  freeInstance(handle);
}

/* ---- The table, and the peers that its cases start. */

static const struct {
  const char* name;
  void (*run)(void);
} cases[] = {
    {"cycle", cycleWithTheDefaultCommandLine}, {"pieces", piecesOf259Bytes},
    {"messages", theMessages},                 {"limit", timeLimitAndExitStatus},
    {"lock", lockAcrossProcesses},             {"threads", severalThreads},
    {"instances", instanceNatives},
};

static int runPeer(const char* name) {
  if (strcmp(name, "hold") == 0) return holdTheFolder();
  printf("harness: unknown peer %s\n", name);
  return 2;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) printf("%s\n", cases[i].name);
    return 0;
  }
  const int peer = argc == 6 && strcmp(argv[4], "--peer") == 0;
  if (argc != 5 && !peer) {
    fprintf(stderr, "usage: harness --list | harness LIBRARY FIXTURE ANALYSERS CASE\n");
    return 2;
  }
  self = argv[0];
  snprintf(libraryPath, sizeof libraryPath, "%s", argv[1]);
  fixture = argv[2];
  snprintf(analysers, sizeof analysers, "%s", argv[3]);
  /* The default command line's analyser is found through PATH. */
  char path[16384];
  snprintf(path, sizeof path, "%s%s%s", analysers, pathSeparator,
           getenv("PATH") != NULL ? getenv("PATH") : "/usr/bin:/bin");
  setVariable("PATH", path);
  fakeEnvInit(&fake);
  env = fakeEnvJni(&fake);
  loadLibrary(libraryPath);
  if (peer) return runPeer(argv[5]);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(cases[i].name, argv[4]) != 0) continue;
    char scratch[4096];
    if (makeScratch(scratch, sizeof scratch) != 0 || changeFolder(scratch) != 0) {
      printf("no scratch folder: %s\n", strerror(errno));
      return 1;
    }
    cases[i].run();
    while (result() != NULL) {
    }
    changeFolder("..");
    removeTree(scratch);
    printf("%s: %s\n", cases[i].name, failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
  }
  fprintf(stderr, "harness: unknown case %s\n", argv[4]);
  return 2;
}
