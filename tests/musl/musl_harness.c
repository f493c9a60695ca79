/* libQuendrix.so as a JVM on musl sees it: a program of musl's own, loaded by
 * musl's loader, that opens the library with dlopen, finds its entry points
 * under their JNI names and calls them through a JNIEnv of its own. No JVM
 * runs on musl here; this one plays the JVM's side of the calls.
 *
 *   musl_harness LIBRARY FIXTURE ANALYSERS CASE
 *
 * LIBRARY is the library to load, FIXTURE the tests' stand-in analyser,
 * ANALYSERS the folder of zurevoro (first on PATH), CASE one of the cases
 * below. Each case runs in a scratch folder of its own, which it removes; the
 * exit status is 0 when every check held, 1 when one failed (each failure is
 * printed), 2 for a wrong call. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <jni.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

/* ---- The JNIEnv of the harness: Java objects are blocks of one of these
 * kinds, kept until the program ends; calling a function that the table
 * leaves out crashes at once. */

enum kind { STRING_OBJECT, BYTES_OBJECT, INTS_OBJECT };

struct object {
  enum kind kind;
  jsize length;
  union {
    jchar units[1];
    jbyte bytes[1];
    jint ints[1];
  } at;
};

static char stringClass;
static char getBytesMethod;
static __thread int exceptionPending;

static struct object* newObject(enum kind kind, jsize length, size_t unit) {
  struct object* made = calloc(1, sizeof(struct object) + unit * (size_t)length);
  if (made == NULL) abort();
  made->kind = kind;
  made->length = length;
  return made;
}

static jstring newString(const jchar* units, jsize length) {
  struct object* made = newObject(STRING_OBJECT, length, sizeof(jchar));
  if (length > 0) memcpy(made->at.units, units, sizeof(jchar) * (size_t)length);
  return (jstring)made;
}

/* A Java string of the bytes of a C string, each byte one code unit. */
static jstring javaString(const char* text) {
  const jsize length = (jsize)strlen(text);
  struct object* made = newObject(STRING_OBJECT, length, sizeof(jchar));
  for (jsize i = 0; i < length; ++i) made->at.units[i] = (unsigned char)text[i];
  return (jstring)made;
}

static jbyteArray javaBytes(const char* bytes, jsize length) {
  struct object* made = newObject(BYTES_OBJECT, length, 1);
  if (length > 0) memcpy(made->at.bytes, bytes, (size_t)length);
  return (jbyteArray)made;
}

static struct object* objectOf(const void* reference) { return (struct object*)reference; }

/* The code units of a string whose units are all below 256, as a C string
 * (freed by the caller). */
static char* narrow(jstring string) {
  const struct object* s = objectOf(string);
  char* text = malloc((size_t)s->length + 1);
  if (text == NULL) abort();
  for (jsize i = 0; i < s->length; ++i) text[i] = (char)s->at.units[i];
  text[s->length] = '\0';
  return text;
}

static int outOfRange(const struct object* o, jsize start, jsize length) {
  return start < 0 || length < 0 || (long long)start + length > o->length;
}

/* Whether a region lies within o; where it does not, the exception that the
 * JVM would raise is pending. */
static int inRange(const struct object* o, jsize start, jsize length) {
  if (!outOfRange(o, start, length)) return 1;
  exceptionPending = 1;
  return 0;
}

static jsize JNICALL GetStringLength(JNIEnv* env, jstring s) {
  (void)env;
  return objectOf(s)->length;
}
static jclass JNICALL GetObjectClass(JNIEnv* env, jobject o) {
  (void)env;
  (void)o;
  return (jclass)&stringClass;
}
static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
  (void)env;
  if (type != (jclass)&stringClass || strcmp(name, "getBytes") != 0 || strcmp(signature, "(II[BI)V") != 0) {
    exceptionPending = 1;
    return NULL;
  }
  return (jmethodID)&getBytesMethod;
}
static void JNICALL DeleteLocalRef(JNIEnv* env, jobject o) {
  (void)env;
  (void)o;
}
static jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
  (void)env;
  if (length < 0) {
    exceptionPending = 1;
    return NULL;
  }
  return (jbyteArray)newObject(BYTES_OBJECT, length, 1);
}
/* String.getBytes(srcBegin, srcEnd, dst, dstBegin): each unit's low byte. */
static void JNICALL CallVoidMethodV(JNIEnv* env, jobject o, jmethodID method, va_list arguments) {
  (void)env;
  const struct object* s = objectOf(o);
  const jint begin = va_arg(arguments, jint);
  const jint end = va_arg(arguments, jint);
  struct object* into = objectOf(va_arg(arguments, jbyteArray));
  const jint at = va_arg(arguments, jint);
  if (method != (jmethodID)&getBytesMethod || begin > end || outOfRange(s, begin, end - begin) ||
      outOfRange(into, at, end - begin)) {
    exceptionPending = 1;
    return;
  }
  for (jint i = begin; i < end; ++i) into->at.bytes[at + i - begin] = (jbyte)(s->at.units[i] & 0xFF);
}
static void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, jbyte* to) {
  (void)env;
  const struct object* o = objectOf(a);
  if (inRange(o, start, length)) memcpy(to, o->at.bytes + start, (size_t)length);
}
static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, const jbyte* from) {
  (void)env;
  struct object* o = objectOf(a);
  if (inRange(o, start, length)) memcpy(o->at.bytes + start, from, (size_t)length);
}
static void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray a, jsize start, jsize length, const jint* from) {
  (void)env;
  struct object* o = objectOf(a);
  if (inRange(o, start, length)) memcpy(o->at.ints + start, from, sizeof(jint) * (size_t)length);
}
static jsize JNICALL GetArrayLength(JNIEnv* env, jarray a) {
  (void)env;
  return objectOf(a)->length;
}
static void JNICALL GetStringRegion(JNIEnv* env, jstring s, jsize start, jsize length, jchar* to) {
  (void)env;
  const struct object* o = objectOf(s);
  if (inRange(o, start, length)) memcpy(to, o->at.units + start, sizeof(jchar) * (size_t)length);
}
static jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length) {
  (void)env;
  return newString(units, length);
}
static jboolean JNICALL ExceptionCheck(JNIEnv* env) {
  (void)env;
  return exceptionPending ? JNI_TRUE : JNI_FALSE;
}

static void JNICALL ExceptionClear(JNIEnv* env) {
  (void)env;
  exceptionPending = 0;
}
/* No class is found here (java.lang.Thread among them): the library then
   runs without asking whether the calling thread is interrupted. */
static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  (void)env;
  (void)name;
  return NULL;
}

static struct JNINativeInterface_ functions;
static JNIEnv env;

static void makeEnv(void) {
  functions.GetStringLength = GetStringLength;
  functions.GetObjectClass = GetObjectClass;
  functions.GetMethodID = GetMethodID;
  functions.DeleteLocalRef = DeleteLocalRef;
  functions.NewByteArray = NewByteArray;
  functions.CallVoidMethodV = CallVoidMethodV;
  functions.GetByteArrayRegion = GetByteArrayRegion;
  functions.SetByteArrayRegion = SetByteArrayRegion;
  functions.SetIntArrayRegion = SetIntArrayRegion;
  functions.GetArrayLength = GetArrayLength;
  functions.GetStringRegion = GetStringRegion;
  functions.NewString = NewString;
  functions.ExceptionCheck = ExceptionCheck;
  functions.ExceptionClear = ExceptionClear;
  functions.FindClass = FindClass;
  env = &functions;
}

/* ---- The library's entry points. */

typedef jint(JNICALL* IntEntry)(JNIEnv*, jobject);
typedef jint(JNICALL* MakeEntry)(JNIEnv*, jobject, jstring);
typedef jstring(JNICALL* ResultEntry)(JNIEnv*, jobject);
typedef jint(JNICALL* LimitEntry)(JNIEnv*, jobject, jint);
typedef jlong(JNICALL* OpenEntry)(JNIEnv*, jclass, jstring, jbyteArray, jbyteArray, jint, jintArray);
typedef jint(JNICALL* AnalyseEntry)(JNIEnv*, jclass, jlong, jbyteArray, jboolean);
typedef jint(JNICALL* ReadEntry)(JNIEnv*, jclass, jlong, jbyteArray);
typedef jbyteArray(JNICALL* BytesEntry)(JNIEnv*, jclass, jlong);
typedef jint(JNICALL* StatusEntry)(JNIEnv*, jclass, jlong);
typedef void(JNICALL* HandleEntry)(JNIEnv*, jclass, jlong);

static struct {
  IntEntry init;
  MakeEntry make;
  ResultEntry result;
  IntEntry final;
  LimitEntry setLimit;
  IntEntry exitStatus;
  OpenEntry open;
  AnalyseEntry analyse;
  BytesEntry failure;
  BytesEntry errorText;
  StatusEntry instanceStatus;
  ReadEntry readOutput;
  HandleEntry discard;
  HandleEntry stop;
  HandleEntry free;
} library;

static void* entry(void* handle, const char* name) {
  void* found = dlsym(handle, name);
  if (found == NULL) {
    printf("no entry point %s\n", name);
    exit(1);
  }
  return found;
}

static void loadLibrary(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    exit(1);
  }
  library.init = (IntEntry)entry(handle, "Java_org_quendrix_Quendrix_initAnalysis");
  library.make = (MakeEntry)entry(handle, "Java_org_quendrix_Quendrix_makeAnalysis");
  library.result = (ResultEntry)entry(handle, "Java_org_quendrix_Quendrix_getAnalysisResult");
  library.final = (IntEntry)entry(handle, "Java_org_quendrix_Quendrix_finalAnalysis");
  library.setLimit = (LimitEntry)entry(handle, "Java_org_quendrix_Quendrix_setAnalysisTimeLimit");
  library.exitStatus = (IntEntry)entry(handle, "Java_org_quendrix_Quendrix_getAnalysisExitStatus");
  library.open = (OpenEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_open");
  library.analyse = (AnalyseEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_analyse");
  library.failure = (BytesEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_failure");
  library.errorText = (BytesEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_errorText");
  library.instanceStatus = (StatusEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_exitStatus");
  library.readOutput = (ReadEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_readOutput");
  library.discard = (HandleEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_discard");
  library.stop = (HandleEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_stop");
  library.free = (HandleEntry)entry(handle, "Java_org_quendrix_AnalyserNatives_free");
}

/* ---- Helpers of the cases. */

static const char* fixture;

static void writeFile(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  if (file == NULL || fputs(text, file) < 0 || fclose(file) != 0) {
    printf("cannot write %s\n", path);
    exit(1);
  }
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

/* trelk.ini's first line: the fixture with the words given. */
static void configure(const char* words) {
  char line[1024];
  snprintf(line, sizeof line, "%s %s\n", fixture, words);
  writeFile("trelk.ini", line);
}

/* makeAnalysis, with what it wrote to standard output in *said (up to size
 * bytes). */
static jint makeSaying(const char* text, char* said, size_t size) {
  fflush(stdout);
  int pipes[2];
  if (pipe(pipes) != 0) abort();
  const int saved = dup(1);
  dup2(pipes[1], 1);
  close(pipes[1]);
  const jint made = library.make(&env, NULL, javaString(text));
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const ssize_t got = read(pipes[0], said, size - 1);
  said[got > 0 ? got : 0] = '\0';
  close(pipes[0]);
  return made;
}

/* The results until the end of the output, joined, as a C string (freed by
 * the caller). */
static char* drain(int* count) {
  size_t used = 0;
  char* all = calloc(1, 1);
  *count = 0;
  for (jstring line; (line = library.result(&env, NULL)) != NULL;) {
    char* piece = narrow(line);
    const size_t length = strlen(piece);
    all = realloc(all, used + length + 1);
    memcpy(all + used, piece, length + 1);
    used += length;
    free(piece);
    ++*count;
  }
  return all;
}

static long milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/* ---- The cases. */

/* The default command line starts zurevoro, found on PATH; its output comes
 * back line by line and the work files go at its end. */
static void cycleWithTheDefaultCommandLine(void) {
  CHECK(library.init(&env, NULL) == 0, "no trelk.ini: the default command line");
  CHECK(library.make(&env, NULL, javaString("hello musl\n")) == 1, "the run");
  const char* expected[] = {"0\thello\n", "6\tmusl\n"};
  for (int i = 0; i < 2; ++i) {
    jstring line = library.result(&env, NULL);
    CHECK(line != NULL, "line %d", i);
    if (line == NULL) return;
    char* text = narrow(line);
    CHECK(strcmp(text, expected[i]) == 0, "line %d is '%s'", i, text);
    free(text);
  }
  CHECK(library.result(&env, NULL) == NULL, "the end of the output");
  CHECK(!exists("in.txt") && !exists("out.txt") && !exists("err.txt"), "the work files are removed");
  CHECK(library.exitStatus(&env, NULL) == 0, "zurevoro's exit status");
  CHECK(library.final(&env, NULL) == 0, "finalAnalysis");
}

/* A line longer than 259 bytes comes in pieces of 259 bytes; every byte of
 * the Latin-1 range comes back as the character of its value. */
static void piecesOf259Bytes(void) {
  configure("emit 61*600.0A.E9.FF.0A -i in.txt -o out.txt");
  CHECK(library.init(&env, NULL) == 0, "initAnalysis");
  CHECK(library.make(&env, NULL, javaString("x")) == 1, "the run");
  const jsize lengths[] = {259, 259, 83, 3};
  for (int i = 0; i < 4; ++i) {
    jstring piece = library.result(&env, NULL);
    CHECK(piece != NULL, "piece %d", i);
    if (piece == NULL) return;
    CHECK(objectOf(piece)->length == lengths[i], "piece %d is %d units", i, (int)objectOf(piece)->length);
    if (i == 3) {
      const jchar* units = objectOf(piece)->at.units;
      CHECK(units[0] == 0xE9 && units[1] == 0xFF && units[2] == '\n', "the high bytes as themselves");
    }
  }
  CHECK(library.result(&env, NULL) == NULL, "the end");
}

/* The two messages of a failed run, on standard output. */
static void theTwoMessages(void) {
  char said[1024];
  CHECK(makeSaying("x", said, sizeof said) == 0, "before initAnalysis");
  CHECK(strcmp(said, "Input file error") == 0, "said '%s'", said);
  writeFile("trelk.ini", "quendrix-no-such-program -i in.txt -o out.txt\n");
  library.init(&env, NULL);
  CHECK(makeSaying("x", said, sizeof said) == 0, "a missing program");
  CHECK(strcmp(said, "CreateProcess failed: \"quendrix-no-such-program -i in.txt -o out.txt\"\n") == 0,
        "said '%s'", said);
  CHECK(exists("in.txt"), "the input file stays");
}

/* The time limit ends a slow analyser with all it started; the exit status
 * of one that ends by itself is kept. */
static void timeLimitAndExitStatus(void) {
  configure("exit 7 -i in.txt -o out.txt");
  library.init(&env, NULL);
  CHECK(library.make(&env, NULL, javaString("x")) == 1, "the run");
  CHECK(library.exitStatus(&env, NULL) == 7, "exit status %d", (int)library.exitStatus(&env, NULL));
  configure("family pids.txt -i in.txt -o out.txt");
  library.init(&env, NULL);
  CHECK(library.setLimit(&env, NULL, 300) == 0, "setAnalysisTimeLimit");
  const long began = milliseconds();
  char said[1024];
  CHECK(makeSaying("x", said, sizeof said) == 0, "a run over the limit fails");
  const long took = milliseconds() - began;
  CHECK(strstr(said, "Time limit exceeded: \"") == said, "said '%s'", said);
  CHECK(took >= 300 && took < 20000, "took %ld ms", took);
  CHECK(library.exitStatus(&env, NULL) == -1, "no exit status after the limit");
  CHECK(library.result(&env, NULL) == NULL, "what a stopped analyser wrote is no result");
  unsigned long parent = 0, child = 0;
  FILE* pids = fopen("pids.txt", "r");
  CHECK(pids != NULL && fscanf(pids, "%lu %lu", &parent, &child) == 2, "the family's pids");
  if (pids != NULL) fclose(pids);
  /* The family ignores SIGTERM: the limit ends it with SIGKILL. */
  for (int waited = 0; waited < 10000 && (kill((pid_t)child, 0) == 0 || kill((pid_t)parent, 0) == 0);
       waited += 10) {
    usleep(10000);
  }
  CHECK(parent != 0 && kill((pid_t)parent, 0) != 0, "the analyser ended");
  CHECK(child != 0 && kill((pid_t)child, 0) != 0, "what it started ended with it");
  library.setLimit(&env, NULL, 0);
}

/* While one process's analyser runs, another process in the same folder is
 * told that the input file is in use, and gets its own run once it is over. */
static void lockAcrossProcesses(void) {
  configure("meet started.txt go.txt -i in.txt -o out.txt");
  library.init(&env, NULL);
  const pid_t other = fork();
  if (other == 0) {
    const jint made = library.make(&env, NULL, javaString("first"));
    int count = 0;
    char* got = drain(&count);
    _exit(made == 1 && strcmp(got, "met\n") == 0 ? 0 : 1);
  }
  for (int waited = 0; !exists("started.txt") && waited < 20000; waited += 5) usleep(5000);
  CHECK(exists("started.txt"), "the other process's analyser started");
  char said[1024];
  CHECK(makeSaying("second", said, sizeof said) == 0, "a run while the other's goes on");
  CHECK(strcmp(said, "Input file in use by another process: \"in.txt\"\n") == 0, "said '%s'", said);
  writeFile("go.txt", "");
  int status = 0;
  waitpid(other, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other process got its own result");
  unlink("started.txt");
  unlink("go.txt");
  configure("echo -i in.txt -o out.txt");
  library.init(&env, NULL);
  CHECK(library.make(&env, NULL, javaString("mine\n")) == 1, "a run once the other's is over");
  int count = 0;
  char* got = drain(&count);
  CHECK(strcmp(got, "mine\n") == 0, "got '%s'", got);
  free(got);
}

/* Several threads calling the entry points at once: every run succeeds and
 * hands back its own text's lines whole. */
enum { THREADS = 4, CYCLES = 25 };

static void* wholeCycles(void* argument) {
  const long thread = (long)argument;
  long* bad = calloc(1, sizeof(long));
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    char text[64];
    snprintf(text, sizeof text, "thread %ld cycle %d\nsecond line\n", thread, cycle);
    /* The static API is one state: a make and its reads are one thread's
     * when nothing else runs between them, which only the calls' order
     * here could break, not the library. Each line must be whole. */
    if (library.make(&env, NULL, javaString(text)) != 1) ++*bad;
    for (jstring line; (line = library.result(&env, NULL)) != NULL;) {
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
  library.init(&env, NULL);
  pthread_t threads[THREADS];
  for (long i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, wholeCycles, (void*)i);
  for (int i = 0; i < THREADS; ++i) {
    void* bad = NULL;
    pthread_join(threads[i], &bad);
    CHECK(*(long*)bad == 0, "thread %d: %ld bad runs or lines", i, *(long*)bad);
    free(bad);
  }
  while (library.result(&env, NULL) != NULL) {
  }
  CHECK(!exists("in.txt") && !exists("out.txt"), "nothing is left behind");
}

/* An instance in a folder of its own: its output as bytes, its failures as
 * reasons with their messages, and its stop. */
static jlong openInstance(const char* folder, const char* commandLine, int limit, int* failure) {
  jintArray failed = (jintArray)newObject(INTS_OBJECT, 3, sizeof(jint));
  const jlong handle = library.open(&env, NULL, javaString(folder), javaBytes(folder, (jsize)strlen(folder)),
                                    javaBytes(commandLine, (jsize)strlen(commandLine)), limit, failed);
  *failure = objectOf(failed)->at.ints[0];
  return handle;
}

static char* instanceOutput(jlong handle, size_t* length) {
  jbyteArray chunk = (jbyteArray)newObject(BYTES_OBJECT, 65536, 1);
  char* all = NULL;
  *length = 0;
  for (jint got; (got = library.readOutput(&env, NULL, handle, chunk)) > 0;) {
    all = realloc(all, *length + (size_t)got + 1);
    memcpy(all + *length, objectOf(chunk)->at.bytes, (size_t)got);
    *length += (size_t)got;
  }
  if (all == NULL) all = calloc(1, 1);
  all[*length] = '\0';
  return all;
}

static char* failureOf(jlong handle) {
  const struct object* text = objectOf(library.failure(&env, NULL, handle));
  char* copy = calloc(1, (size_t)text->length + 1);
  memcpy(copy, text->at.bytes, (size_t)text->length);
  return copy;
}

static int isEmptyFolder(const char* path) {
  DIR* folder = opendir(path);
  int entries = 0;
  if (folder == NULL) return 0;
  for (struct dirent* e; (e = readdir(folder)) != NULL;) entries += e->d_name[0] != '.';
  closedir(folder);
  return entries == 0;
}

struct stopLater {
  jlong handle;
  int afterMs;
};

static void* stopAfter(void* argument) {
  const struct stopLater* stop = argument;
  usleep((useconds_t)stop->afterMs * 1000);
  library.stop(&env, NULL, stop->handle);
  return NULL;
}

/* The reasons of a failed run, as the natives give them. */
enum { START = 3, TIME_LIMIT = 4, OUTPUT = 5, CLOSED = 6 };

static void instanceNatives(void) {
  char folder[4096];
  if (getcwd(folder, sizeof folder - 16) == NULL) abort();
  strcat(folder, "/own");
  mkdir(folder, 0700);
  char line[1024];
  int failure = -1;
  snprintf(line, sizeof line, "%s emit 61.0D.0A.00.FF*70000.0A -i in.txt -o out.txt -e err.txt", fixture);
  jlong handle = openInstance(folder, line, 0, &failure);
  CHECK(handle != 0, "open failed: %d", failure);
  if (handle == 0) return;
  CHECK(library.analyse(&env, NULL, handle, javaBytes("x", 1), JNI_FALSE) == 0, "the run");
  size_t length = 0;
  char* got = instanceOutput(handle, &length);
  CHECK(length == 4 + 70000 + 1 && memcmp(got, "a\r\n\0\377", 5) == 0 && got[length - 1] == '\n',
        "every byte as it is (%zu bytes)", length);
  free(got);
  CHECK(library.instanceStatus(&env, NULL, handle) == 0, "the exit status");
  CHECK(isEmptyFolder(folder), "the work files are removed");
  library.free(&env, NULL, handle);

  snprintf(line, sizeof line, "%s fail no-lexicon -i in.txt -o out.txt -e err.txt", fixture);
  handle = openInstance(folder, line, 0, &failure);
  const jint reason = library.analyse(&env, NULL, handle, javaBytes("x", 1), JNI_FALSE);
  CHECK(reason == OUTPUT, "an analyser that writes no output fails the run (%d)", (int)reason);
  char* message = failureOf(handle);
  CHECK(strcmp(message, "No output \"out.txt\": No such file or directory (exit status 1; no-lexicon)") == 0,
        "failure '%s'", message);
  free(message);
  const struct object* errors = objectOf(library.errorText(&env, NULL, handle));
  CHECK(errors->length == 11 && memcmp(errors->at.bytes, "no-lexicon\n", 11) == 0, "the error file's text");
  CHECK(library.instanceStatus(&env, NULL, handle) == 1, "its exit status");
  library.free(&env, NULL, handle);

  handle = openInstance(folder, "quendrix-no-such-program -i in.txt -o out.txt", 0, &failure);
  CHECK(handle == 0 && failure == 6, "a missing program is refused as the instance is made (%d)", failure);

  snprintf(line, sizeof line, "%s sleep 60000 -i in.txt -o out.txt", fixture);
  handle = openInstance(folder, line, 300, &failure);
  long began = milliseconds();
  const jint limited = library.analyse(&env, NULL, handle, javaBytes("x", 1), JNI_FALSE);
  CHECK(limited == TIME_LIMIT && milliseconds() - began < 20000, "the limit ends the run (%d)", (int)limited);
  library.free(&env, NULL, handle);

  handle = openInstance(folder, line, 0, &failure);
  struct stopLater stop = {handle, 200};
  pthread_t stopper;
  pthread_create(&stopper, NULL, stopAfter, &stop);
  began = milliseconds();
  const jint stopped = library.analyse(&env, NULL, handle, javaBytes("x", 1), JNI_FALSE);
  pthread_join(stopper, NULL);
  CHECK(stopped == CLOSED && milliseconds() - began < 20000,
        "a stop from another thread ends the run (%d)", (int)stopped);
  CHECK(isEmptyFolder(folder), "and its work files");
  library.free(&env, NULL, handle);
}

/* ---- Cases by name, each in a scratch folder. */

static const struct {
  const char* name;
  void (*run)(void);
} cases[] = {
    {"cycle", cycleWithTheDefaultCommandLine}, {"pieces", piecesOf259Bytes},
    {"messages", theTwoMessages},              {"limit", timeLimitAndExitStatus},
    {"lock", lockAcrossProcesses},             {"threads", severalThreads},
    {"instances", instanceNatives},
};

static void removeTree(const char* path) {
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
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: musl_harness LIBRARY FIXTURE ANALYSERS CASE\n");
    return 2;
  }
  fixture = argv[2];
  /* The default command line's analyser is found through PATH. */
  char path[8192];
  snprintf(path, sizeof path, "%s:%s", argv[3], getenv("PATH") != NULL ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path, 1);
  makeEnv();
  loadLibrary(argv[1]);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(cases[i].name, argv[4]) != 0) continue;
    char scratch[] = "/tmp/quendrix-musl-XXXXXX";
    if (mkdtemp(scratch) == NULL || chdir(scratch) != 0) {
      printf("no scratch folder: %s\n", strerror(errno));
      return 1;
    }
    cases[i].run();
    while (library.result(&env, NULL) != NULL) {
    }
    if (chdir("/") != 0) return 1;
    removeTree(scratch);
    printf("%s: %s\n", cases[i].name, failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
  }
  fprintf(stderr, "musl_harness: unknown case %s\n", argv[4]);
  return 2;
}
