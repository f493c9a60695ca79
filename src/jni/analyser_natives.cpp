// The natives of the analyser instances (org.quendrix.AnalyserNatives), each
// on the instance that its handle names: a run's calls are made one at a
// time by the thread that holds it, the calls of any other thread (hasEnded,
// endRun, stop) under the lock that its Java side frees it under, so none
// ever reaches a freed instance. The text
// comes as bytes already encoded; failures come back as a reason, found by
// name on the Java side, and a message; the output as bytes.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "run_slot.h"
#include "analysis_run.h"
#include "analysis_state.h"
#include "process.h"
#include "system_error.h"
#ifndef _WIN32
#include "keeper.h"
#endif

namespace {

RunSlot* instanceOf(jlong handle) {
  return reinterpret_cast<RunSlot*>(static_cast<std::intptr_t>(handle));
}

// Owns a copy of a Java byte array with a zero after it, on the C heap: a
// block of strings that each end in a zero, taken as the bytes they are.
// Null (array null too) when there is no array; failed() when it cannot be
// had.
class BlockCopy {
 public:
  BlockCopy(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) return;
    const jsize length = env->GetArrayLength(array);
    if (env->ExceptionCheck() || length < 0) {
      failed_ = true;
      return;
    }
    bytes_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (bytes_ == nullptr) {
      failed_ = true;
      return;
    }
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes_));
    bytes_[length] = '\0';
    length_ = static_cast<std::size_t>(length);
    failed_ = env->ExceptionCheck();
  }
  ~BlockCopy() { std::free(bytes_); }
  BlockCopy(const BlockCopy&) = delete;
  BlockCopy& operator=(const BlockCopy&) = delete;
  const char* get() const { return bytes_; }
  std::size_t length() const { return length_; }
  bool failed() const { return failed_; }

 protected:
  char* bytes_ = nullptr;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// The same for one string: it fails too where it holds a zero byte, which
// no name or command line can.
class ByteCopy : public BlockCopy {
 public:
  ByteCopy(JNIEnv* env, jbyteArray array) : BlockCopy(env, array) {
    if (bytes_ != nullptr && !failed_) failed_ = std::strlen(bytes_) != length_;
  }
};

#ifdef _WIN32
// Owns a copy of a Java string's UTF-16 units with a zero after them.
class WideCopy {
 public:
  WideCopy(JNIEnv* env, jstring string) {
    if (string == nullptr) return;
    const jsize length = env->GetStringLength(string);
    if (env->ExceptionCheck()) return;
    units_ = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (static_cast<std::size_t>(length) + 1)));
    if (units_ == nullptr) return;
    env->GetStringRegion(string, 0, length, reinterpret_cast<jchar*>(units_));
    units_[length] = L'\0';
    if (env->ExceptionCheck()) {
      std::free(units_);
      units_ = nullptr;
    }
  }
  ~WideCopy() { std::free(units_); }
  WideCopy(const WideCopy&) = delete;
  WideCopy& operator=(const WideCopy&) = delete;
  const wchar_t* get() const { return units_; }

 private:
  wchar_t* units_ = nullptr;
};
#endif

// The calling thread's interrupt, asked through JNI: Thread.currentThread()
// .isInterrupted(), which leaves the status as it is for the Java side.
// java.lang.Thread and its two methods are looked up once per process (a
// look-up per run would cost a class search each time); the class is held
// by a global reference, so that its method IDs stay valid.
struct ThreadMethods {
  jclass thread;
  jmethodID current;
  jmethodID isInterrupted;
};

std::atomic<ThreadMethods*> threadMethods{nullptr};

// The methods, found at the first call; null (no check) when any of them
// cannot be had.
const ThreadMethods* findThreadMethods(JNIEnv* env) {
  ThreadMethods* found = threadMethods.load(std::memory_order_acquire);
  if (found != nullptr) return found;
  jclass local = env->FindClass("java/lang/Thread");
  if (local == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  ThreadMethods methods{};
  methods.current = env->GetStaticMethodID(local, "currentThread", "()Ljava/lang/Thread;");
  methods.isInterrupted = methods.current != nullptr ? env->GetMethodID(local, "isInterrupted", "()Z") : nullptr;
  methods.thread = methods.isInterrupted != nullptr ? static_cast<jclass>(env->NewGlobalRef(local)) : nullptr;
  env->DeleteLocalRef(local);
  if (methods.thread == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  auto* made = static_cast<ThreadMethods*>(std::malloc(sizeof(ThreadMethods)));
  if (made == nullptr) {
    env->DeleteGlobalRef(methods.thread);
    return nullptr;
  }
  *made = methods;
  // Two threads that find them at once: the first one's are kept.
  ThreadMethods* expected = nullptr;
  if (threadMethods.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  env->DeleteGlobalRef(made->thread);
  std::free(made);
  return expected;
}

struct InterruptCheck {
  JNIEnv* env;
  const ThreadMethods* methods;
};

bool threadInterrupted(void* context) {
  auto* check = static_cast<InterruptCheck*>(context);
  JNIEnv* env = check->env;
  jobject current = env->CallStaticObjectMethod(check->methods->thread, check->methods->current);
  if (env->ExceptionCheck() || current == nullptr) {
    env->ExceptionClear();
    return false;
  }
  const bool interrupted = env->CallBooleanMethod(current, check->methods->isInterrupted) == JNI_TRUE;
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(current);
  return interrupted;
}

// A Java byte array as the run's text, taken as it is.
struct ArrayBytes {
  JNIEnv* env;
  jbyteArray bytes;
};

bool fetchBytes(void* context, std::int32_t from, std::int32_t count, char* into) {
  auto* array = static_cast<ArrayBytes*>(context);
  array->env->GetByteArrayRegion(array->bytes, from, count, reinterpret_cast<jbyte*>(into));
  return !array->env->ExceptionCheck();
}

// Sets up text over bytes; false, with the virtual machine's exception
// pending, when its length cannot be had.
bool sourceOfBytes(JNIEnv* env, jbyteArray bytes, bool wholeFile, ArrayBytes* array, TextSource* text) {
  const jsize length = env->GetArrayLength(bytes);
  if (env->ExceptionCheck()) return false;
  *array = ArrayBytes{env, bytes};
  *text = TextSource{length, wholeFile, fetchBytes, array};
  return true;
}

// A new Java byte array holding length bytes, or null.
jbyteArray byteArrayOf(JNIEnv* env, const char* bytes, jsize length) {
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
  if (env->ExceptionCheck()) {
    env->DeleteLocalRef(array);
    return nullptr;
  }
  return array;
}

// The names under which the Java side knows the codes: a run's reason
// (AnalysisException.Reason) and open's failure. Each crosses JNI as its
// number, and the Java side finds its meaning by the name that these
// tables give the number.
struct CodeName {
  int code;
  const char* name;
};
constexpr CodeName REASON_NAMES[] = {
    {REASON_FOLDER_BUSY, "FOLDER_BUSY"}, {REASON_INPUT, "INPUT"},   {REASON_START, "START"},
    {REASON_TIME_LIMIT, "TIME_LIMIT"},   {REASON_OUTPUT, "OUTPUT"}, {REASON_CLOSED, "CLOSED"},
    {REASON_INTERRUPTED, "INTERRUPTED"}, {REASON_ENDED, "ENDED"}, {REASON_EXIT_STATUS, "EXIT_STATUS"},
};
constexpr CodeName OPEN_FAILURE_NAMES[] = {
    {OPEN_NO_MEMORY, "NO_MEMORY"},
    {OPEN_BAD_FOLDER, "BAD_FOLDER"},
    {OPEN_NO_INPUT_FILE, "NO_INPUT_FILE"},
    {OPEN_LONG_COMMAND_LINE, "LONG_COMMAND_LINE"},
    {OPEN_BAD_COMMAND_LINE, "BAD_COMMAND_LINE"},
    {OPEN_NO_PROGRAM, "NO_PROGRAM"},
    {OPEN_NO_INPUT_PLACEHOLDER, "NO_INPUT_PLACEHOLDER"},
    {OPEN_NO_OUTPUT_PLACEHOLDER, "NO_OUTPUT_PLACEHOLDER"},
    {OPEN_UNRENAMABLE_FILES, "UNRENAMABLE_FILES"},
};

// The limits that the Java side's messages and buffers follow, by name.
constexpr CodeName LIMIT_NAMES[] = {
    {static_cast<int>(PATH_BUFFER_SIZE) - 2, "COMMAND_LINE_BYTES"},
    {static_cast<int>(WORK_PATH_SIZE) - 1, "WORK_FILE_BYTES"},
    {static_cast<int>(RESULT_BUFFER_SIZE), "OUTPUT_CHUNK"},
    {ERROR_TEXT_LIMIT, "ERROR_TEXT_BYTES"},
};

// A table as "NAME=code" lines, in ASCII.
template <std::size_t COUNT>
jbyteArray namesOf(JNIEnv* env, const CodeName (&table)[COUNT]) {
  char text[512];
  int length = 0;
  for (const CodeName& entry : table) {
    const int room = static_cast<int>(sizeof text) - length;
    const int wrote = std::snprintf(text + length, static_cast<std::size_t>(room), "%s=%d\n", entry.name, entry.code);
    if (wrote < 0 || wrote >= room) return nullptr;
    length += wrote;
  }
  return byteArrayOf(env, text, length);
}

// Puts why open failed into failure: the cause, and the system's error as
// its domain and code.
void reportMakeFailure(JNIEnv* env, jintArray failure, OpenFailure kind, SystemError error = SystemError{}) {
  if (failure == nullptr || env->GetArrayLength(failure) < 3) return;
  const jint values[3] = {static_cast<jint>(kind), static_cast<jint>(error.domain), static_cast<jint>(error.code)};
  env->SetIntArrayRegion(failure, 0, 3, values);
}

jlong openInstance(JNIEnv* env, jstring folder, jbyteArray folderBytes, jbyteArray commandLine, jint run,
                   jint timeLimit, jintArray failure, jobjectArray taken = nullptr, jbyteArray words = nullptr,
                   bool standardStreams = false) {
  ByteCopy command(env, commandLine);
  const BlockCopy wordBlock(env, words);
  if (env->ExceptionCheck()) return 0;
  if (wordBlock.failed()) {
    reportMakeFailure(env, failure, OPEN_NO_MEMORY);
    return 0;
  }
#ifdef _WIN32
  (void)folderBytes;
  WideCopy name(env, folder);
  const bool nameFailed = name.get() == nullptr;
#else
  (void)folder;
  ByteCopy name(env, folderBytes);
  const bool nameFailed = name.get() == nullptr || name.failed();
#endif
  if (env->ExceptionCheck()) return 0;
  if (nameFailed || command.failed() || timeLimit < 0 || run < 1) {
    reportMakeFailure(env, failure, nameFailed ? OPEN_BAD_FOLDER : OPEN_BAD_COMMAND_LINE);
    return 0;
  }
  char takenLine[PATH_BUFFER_SIZE] = {};
  InstanceSettings settings{name.get(), command.get(), timeLimit, wordBlock.get(), wordBlock.length()};
  settings.standardStreams = standardStreams;
  settings.run = run;
  settings.takenCommandLine = taken != nullptr ? takenLine : nullptr;
  RunSlot* instance = nullptr;
  SystemError error{};
  const OpenFailure made = makeInstance(settings, &instance, &error);
  if (made != OPEN_MADE) {
    reportMakeFailure(env, failure, made, error);
    // The command line that was taken, for the message.
    if (takenLine[0] != '\0') {
      jbyteArray line = byteArrayOf(env, takenLine, static_cast<jsize>(std::strlen(takenLine)));
      if (line != nullptr) {
        env->SetObjectArrayElement(taken, 0, line);
        if (env->ExceptionCheck()) env->ExceptionClear();
        env->DeleteLocalRef(line);
      } else if (env->ExceptionCheck()) {
        env->ExceptionClear();
      }
    }
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(instance));
}

// The environment's strings end in a zero each, so they come as bytes of
// their own; the names are whole strings, for ByteCopy.
jboolean consoleCall(JNIEnv* env, jlong handle, jbyteArray outputTo, jboolean outputAppends, jbyteArray errorTo,
                     jboolean errorAppends, jbyteArray environment) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return JNI_FALSE;
  ByteCopy output(env, outputTo);
  ByteCopy errors(env, errorTo);
  if (output.failed() || errors.failed()) return JNI_FALSE;
  char* variables = nullptr;
  jsize length = 0;
  if (environment != nullptr) {
    length = env->GetArrayLength(environment);
    if (env->ExceptionCheck() || length < 0) return JNI_FALSE;
    // One byte more, so that an empty environment is a block too.
    variables = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (variables == nullptr) return JNI_FALSE;
    env->GetByteArrayRegion(environment, 0, length, reinterpret_cast<jbyte*>(variables));
    if (env->ExceptionCheck() || (length > 0 && variables[length - 1] != '\0')) {
      std::free(variables);
      return JNI_FALSE;
    }
  }
  const bool set = setInstanceConsole(instance, output.get(), outputAppends == JNI_TRUE, errors.get(),
                                      errorAppends == JNI_TRUE, variables, static_cast<std::size_t>(length));
  std::free(variables);
  return set ? JNI_TRUE : JNI_FALSE;
}

// Blocks until at least one run's analyser has ended: how many tokens it
// put into tokens, or -1 when the wait failed.
jint waiterWaitCall(JNIEnv* env, jlong waiter, jlongArray tokens) {
  auto* watching = reinterpret_cast<ProcessWaiter*>(static_cast<std::intptr_t>(waiter));
  if (watching == nullptr || tokens == nullptr) return -1;
  const jsize capacity = env->GetArrayLength(tokens);
  if (env->ExceptionCheck() || capacity <= 0) return -1;
  std::uint64_t ended[64];
  const int count = awaitProcessEnds(watching, ended, capacity < 64 ? static_cast<int>(capacity) : 64);
  if (count <= 0) return count;
  jlong values[64];
  for (int i = 0; i < count; ++i) values[i] = static_cast<jlong>(ended[i]);
  env->SetLongArrayRegion(tokens, 0, count, values);
  return env->ExceptionCheck() ? -1 : count;
}

// 0 once the analyser runs (the waiter, if any, tells run at its end), else
// the code of the run's failure, as finish gives it.
jint beginCall(JNIEnv* env, jlong handle, jbyteArray text, jboolean wholeFile, jlong waiter, jlong run) {
  RunSlot* instance = instanceOf(handle);
  auto* watching = reinterpret_cast<ProcessWaiter*>(static_cast<std::intptr_t>(waiter));
  if (instance == nullptr || text == nullptr) return REASON_CLOSED;
  ArrayBytes array{};
  TextSource source{};
  if (!sourceOfBytes(env, text, wholeFile == JNI_TRUE, &array, &source)) return REASON_INPUT;
  InterruptCheck interrupt{env, findThreadMethods(env)};
  StopCheck stopCheck{};
  if (interrupt.methods != nullptr) stopCheck = StopCheck{threadInterrupted, &interrupt};
  return beginWithInstance(instance, source, watching, static_cast<std::uint64_t>(run), stopCheck);
}

// The wait for a begun run's end on the calling thread, whose interrupt
// ends the run as a stop does.
void awaitCall(JNIEnv* env, jlong handle, jlong run) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return;
  InterruptCheck interrupt{env, findThreadMethods(env)};
  StopCheck stopCheck{};
  if (interrupt.methods != nullptr) stopCheck = StopCheck{threadInterrupted, &interrupt};
  awaitInstanceRun(instance, static_cast<std::uint64_t>(run), stopCheck);
}

jint readOutputCall(JNIEnv* env, jlong handle, jbyteArray into) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr || into == nullptr) return 0;
  jsize capacity = env->GetArrayLength(into);
  if (env->ExceptionCheck()) return -1;
  const char* bytes = nullptr;
  const long got = readInstanceOutput(instance, static_cast<std::size_t>(capacity), &bytes);
  if (got > 0) {
    env->SetByteArrayRegion(into, 0, static_cast<jsize>(got), reinterpret_cast<const jbyte*>(bytes));
    if (env->ExceptionCheck()) return -1;
  }
  return static_cast<jint>(got);
}

}  // namespace

extern "C" {
// The natives of org.quendrix.AnalyserNatives, all static.
JNIEXPORT jlong JNICALL Java_org_quendrix_AnalyserNatives_open(JNIEnv* env, jclass, jstring folder,
                                                                jbyteArray folderBytes, jbyteArray commandLine,
                                                                jint run, jint timeLimit, jintArray failure,
                                                                jobjectArray taken) {
  return openInstance(env, folder, folderBytes, commandLine, run, timeLimit, failure, taken);
}
JNIEXPORT jlong JNICALL Java_org_quendrix_AnalyserNatives_openWords(JNIEnv* env, jclass, jstring folder,
                                                                     jbyteArray folderBytes, jbyteArray words,
                                                                     jboolean standardStreams, jint run,
                                                                     jint timeLimit, jintArray failure) {
  if (words == nullptr) return 0;
  return openInstance(env, folder, folderBytes, nullptr, run, timeLimit, failure, nullptr, words,
                      standardStreams == JNI_TRUE);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_commandLine(JNIEnv* env, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  const char* line = instanceCommandLine(instance);
  return byteArrayOf(env, line, static_cast<jsize>(std::strlen(line)));
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_holdFolder(JNIEnv* env, jclass, jbyteArray folder,
                                                                         jboolean held) {
  const ByteCopy name(env, folder);
  if (name.get() == nullptr || name.failed()) return JNI_FALSE;
  return holdFolderAtHostEnd(name.get(), held == JNI_TRUE) == 0 ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_shareLock(JNIEnv*, jclass, jlong handle,
                                                                        jlong with) {
  RunSlot* instance = instanceOf(handle);
  RunSlot* other = instanceOf(with);
  if (instance == nullptr || other == nullptr) return JNI_FALSE;
  return shareInstanceLock(instance, other) ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_console(JNIEnv* env, jclass, jlong handle,
                                                                      jbyteArray outputTo, jboolean outputAppends,
                                                                      jbyteArray errorTo, jboolean errorAppends,
                                                                      jbyteArray environment) {
  return consoleCall(env, handle, outputTo, outputAppends, errorTo, errorAppends, environment);
}
JNIEXPORT jlong JNICALL Java_org_quendrix_AnalyserNatives_waiterOpen(JNIEnv*, jclass) {
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(openProcessWaiter()));
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_waiterWait(JNIEnv* env, jclass, jlong waiter,
                                                                     jlongArray tokens) {
  return waiterWaitCall(env, waiter, tokens);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_begin(JNIEnv* env, jclass, jlong handle, jbyteArray text,
                                                                jboolean wholeFile, jlong waiter, jlong run) {
  return beginCall(env, handle, text, wholeFile, waiter, run);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_finish(JNIEnv*, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  return instance == nullptr ? static_cast<jint>(REASON_CLOSED) : static_cast<jint>(finishWithInstance(instance));
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_hasEnded(JNIEnv*, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  return instance == nullptr || instanceRunEnded(instance) ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_endRun(JNIEnv*, jclass, jlong handle, jlong run,
                                                                jboolean interrupted) {
  if (RunSlot* instance = instanceOf(handle)) {
    endInstanceRun(instance, static_cast<std::uint64_t>(run), interrupted == JNI_TRUE);
  }
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_await(JNIEnv* env, jclass, jlong handle, jlong run) {
  awaitCall(env, handle, run);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_failure(JNIEnv* env, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  const char* failure = instanceFailure(instance);
  return byteArrayOf(env, failure, static_cast<jsize>(std::strlen(failure)));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_errorText(JNIEnv* env, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  int length = 0;
  const char* text = instanceErrorText(instance, &length);
  return byteArrayOf(env, text, length);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_exitStatus(JNIEnv*, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  return instance == nullptr ? -1 : instanceExitStatus(instance);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_signal(JNIEnv*, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  return instance == nullptr ? 0 : instanceSignal(instance);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_exitFailure(JNIEnv*, jclass, jlong handle) {
  RunSlot* instance = instanceOf(handle);
  return instance == nullptr ? static_cast<jint>(REASON_CLOSED) : static_cast<jint>(failInstanceOnExit(instance));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_quotedCommandLine(JNIEnv* env, jclass,
                                                                                jlong handle) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  char line[FAILURE_TEXT_SIZE];
  const std::size_t length = instanceQuotedCommandLine(instance, line, sizeof line);
  return byteArrayOf(env, line, static_cast<jsize>(length));
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_readOutput(JNIEnv* env, jclass, jlong handle,
                                                                     jbyteArray into) {
  return readOutputCall(env, handle, into);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_discard(JNIEnv*, jclass, jlong handle) {
  if (RunSlot* instance = instanceOf(handle)) discardInstanceOutput(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_stop(JNIEnv*, jclass, jlong handle) {
  if (RunSlot* instance = instanceOf(handle)) stopInstance(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_consoleLines(JNIEnv*, jclass, jlong handle,
                                                                       jboolean output, jboolean error) {
  if (RunSlot* instance = instanceOf(handle)) setInstanceConsoleLines(instance, output == JNI_TRUE, error == JNI_TRUE);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_keepConsole(JNIEnv*, jclass, jlong handle,
                                                                      jboolean output, jboolean error) {
  if (RunSlot* instance = instanceOf(handle)) setInstanceConsoleKept(instance, output == JNI_TRUE, error == JNI_TRUE);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_refuseFoundFiles(JNIEnv*, jclass, jlong handle) {
  if (RunSlot* instance = instanceOf(handle)) setInstanceRefusesFoundFiles(instance, true);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_readConsole(JNIEnv* env, jclass, jlong handle, jint which,
                                                                     jbyteArray into) {
  RunSlot* instance = instanceOf(handle);
  if (instance == nullptr || into == nullptr) return -1;
  jsize capacity = env->GetArrayLength(into);
  if (env->ExceptionCheck()) return -1;
  char bytes[16 * 1024];
  if (capacity > static_cast<jsize>(sizeof bytes)) capacity = static_cast<jsize>(sizeof bytes);
  const long got = readInstanceConsole(instance, which, bytes, static_cast<std::size_t>(capacity));
  if (got > 0) {
    env->SetByteArrayRegion(into, 0, static_cast<jsize>(got), reinterpret_cast<const jbyte*>(bytes));
    if (env->ExceptionCheck()) return -1;
  }
  return static_cast<jint>(got);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_closeConsole(JNIEnv*, jclass, jlong handle) {
  if (RunSlot* instance = instanceOf(handle)) closeInstanceConsoles(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_idle(JNIEnv*, jclass, jlong handle) {
  if (RunSlot* instance = instanceOf(handle)) idleInstance(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_free(JNIEnv*, jclass, jlong handle) {
  freeInstance(instanceOf(handle));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_reasonCodes(JNIEnv* env, jclass) {
  return namesOf(env, REASON_NAMES);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_openFailureCodes(JNIEnv* env, jclass) {
  return namesOf(env, OPEN_FAILURE_NAMES);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_limits(JNIEnv* env, jclass) {
  return namesOf(env, LIMIT_NAMES);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_markers(JNIEnv* env, jclass) {
  // The opening marker, a zero, the closing one.
  char both[sizeof OPENING_MARKER + sizeof CLOSING_MARKER - 1];
  std::memcpy(both, OPENING_MARKER, sizeof OPENING_MARKER);
  std::memcpy(both + sizeof OPENING_MARKER, CLOSING_MARKER, sizeof CLOSING_MARKER - 1);
  return byteArrayOf(env, both, static_cast<jsize>(sizeof both));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_systemMessage(JNIEnv* env, jclass, jint domain,
                                                                           jint code) {
  char text[512];
  describeSystemError(SystemError{static_cast<ErrorDomain>(domain), code}, text, sizeof text);
  return byteArrayOf(env, text, static_cast<jsize>(std::strlen(text)));
}
// Null where the library's keeper starts the analysers (and on Windows,
// which has none), else why it does not: the step of its start that failed
// and the system's words for the error.
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_keeperAbsence(JNIEnv* env, jclass) {
#ifdef _WIN32
  (void)env;
  return nullptr;
#else
  char step[512];
  const int error = keeperAbsence(step, sizeof step);
  if (error == 0) return nullptr;
  char words[256];
  describeSystemError(errnoError(error), words, sizeof words);
  char text[800];
  std::snprintf(text, sizeof text, "%s: %s", step, words);
  return byteArrayOf(env, text, static_cast<jsize>(std::strlen(text)));
#endif
}
}  // extern "C"
