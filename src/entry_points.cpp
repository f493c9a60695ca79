// The library's exported functions, found by their JNI names: the native
// methods of the host class under both class names that declare them (the
// default package's Quendrix and org.quendrix.Quendrix), which share the one
// static state and the one lock, and the natives of the analyser instances
// (org.quendrix.AnalyserNatives), each on the instance that its handle
// names. Each chooses the state and hands over to the unit that does the
// work; the units know nothing of which state it is. A static call holds
// the call lock for its whole call, so that calls from several threads are
// served one at a time; when the lock cannot be taken, a call touches
// nothing and gives its failure result. An instance's calls are served one
// at a time by its Java side, which frees it only once none runs.
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analyser_instance.h"
#include "analysis_run.h"
#include "analysis_state.h"
#include "call_lock.h"
#include "configuration.h"
#include "result_retrieval.h"

namespace {

jint initAnalysisCall() {
  CallLock lock;
  if (lock.held()) loadCommandLine(&analysisState);
  return 0;
}

jint makeAnalysisCall(JNIEnv* env, jstring text) {
  CallLock lock;
  return lock.held() ? makeAnalysis(staticState(), env, text) : 0;
}

jstring getAnalysisResultCall(JNIEnv* env) {
  CallLock lock;
  return lock.held() ? getAnalysisResult(&analysisState, env) : nullptr;
}

jint finalAnalysisCall() {
  // Does nothing but wait for a call in flight, so that the Java side's end
  // of use comes after it.
  CallLock lock;
  return 0;
}

jint setAnalysisTimeLimitCall(jint milliseconds) {
  CallLock lock;
  return lock.held() ? setAnalysisTimeLimit(&analysisState, milliseconds) : -1;
}

jint getAnalysisExitStatusCall() {
  CallLock lock;
  return lock.held() ? getAnalysisExitStatus(&analysisState) : -1;
}

// --- the instances ----------------------------------------------------------

AnalysisInstance* instanceOf(jlong handle) {
  return reinterpret_cast<AnalysisInstance*>(static_cast<std::intptr_t>(handle));
}

// Owns a copy of a Java byte array with a zero after it, on the C heap.
class ByteCopy {
 public:
  // Null (array null too) when there is no array; failed() when it cannot
  // be had or holds a zero byte, which no name or command line can.
  ByteCopy(JNIEnv* env, jbyteArray array) {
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
    failed_ = env->ExceptionCheck() || std::strlen(bytes_) != static_cast<std::size_t>(length);
  }
  ~ByteCopy() { std::free(bytes_); }
  ByteCopy(const ByteCopy&) = delete;
  ByteCopy& operator=(const ByteCopy&) = delete;
  const char* get() const { return bytes_; }
  bool failed() const { return failed_; }

 private:
  char* bytes_ = nullptr;
  bool failed_ = false;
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

void reportMakeFailure(JNIEnv* env, jintArray failure, jint kind, jint error) {
  if (failure == nullptr || env->GetArrayLength(failure) < 2) return;
  const jint values[2] = {kind, error};
  env->SetIntArrayRegion(failure, 0, 2, values);
}

jlong openInstance(JNIEnv* env, jstring folder, jbyteArray folderBytes, jbyteArray commandLine,
                   jint timeLimit, jintArray failure, jbyteArray words = nullptr) {
  ByteCopy command(env, commandLine);
  // The words end in a zero each: bytes as they are, not a string.
  char* wordBytes = nullptr;
  jsize wordsLength = 0;
  if (words != nullptr) {
    wordsLength = env->GetArrayLength(words);
    if (env->ExceptionCheck()) return 0;
    wordBytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(wordsLength) + 1));
    if (wordBytes == nullptr) {
      reportMakeFailure(env, failure, INSTANCE_NO_MEMORY, 0);
      return 0;
    }
    env->GetByteArrayRegion(words, 0, wordsLength, reinterpret_cast<jbyte*>(wordBytes));
    if (env->ExceptionCheck()) {
      std::free(wordBytes);
      return 0;
    }
  }
  struct Freed {
    char* bytes;
    ~Freed() { std::free(bytes); }
  } wordsOwner{wordBytes};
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
  if (nameFailed || command.failed() || timeLimit < 0) {
    reportMakeFailure(env, failure, nameFailed ? INSTANCE_BAD_FOLDER : INSTANCE_BAD_COMMAND_LINE, 0);
    return 0;
  }
  const InstanceSettings settings{name.get(), command.get(), timeLimit, wordBytes,
                                  static_cast<std::size_t>(wordsLength)};
  AnalysisInstance* instance = nullptr;
  int error = 0;
  const InstanceFailure made = makeInstance(settings, &instance, &error);
  if (made != INSTANCE_MADE) {
    reportMakeFailure(env, failure, made, error);
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(instance));
}

// The environment's strings end in a zero each, so they come as bytes of
// their own; the names are whole strings, for ByteCopy.
jboolean consoleCall(JNIEnv* env, jlong handle, jbyteArray outputTo, jboolean outputAppends, jbyteArray errorTo,
                     jboolean errorAppends, jbyteArray environment) {
  AnalysisInstance* instance = instanceOf(handle);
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

// 0 once the analyser runs (the waiter tells run at its end); else the
// run's result, as analyse gives it, but with the sign turned: -(reason).
jint beginCall(JNIEnv* env, jlong handle, jbyteArray text, jboolean framed, jlong waiter, jlong run) {
  AnalysisInstance* instance = instanceOf(handle);
  auto* watching = reinterpret_cast<ProcessWaiter*>(static_cast<std::intptr_t>(waiter));
  if (instance == nullptr || watching == nullptr) return -static_cast<jint>(INSTANCE_CLOSED);
  bool begun = false;
  const InstanceReason reason = beginWithInstance(instance, env, text, framed == JNI_TRUE, watching,
                                                  static_cast<std::uint64_t>(run), &begun);
  return begun ? 0 : -static_cast<jint>(reason);
}

jint analyseCall(JNIEnv* env, jlong handle, jbyteArray text, jboolean framed) {
  AnalysisInstance* instance = instanceOf(handle);
  if (instance == nullptr || text == nullptr) return INSTANCE_CLOSED;
  return analyseWithInstance(instance, env, text, framed == JNI_TRUE);
}

jint readOutputCall(JNIEnv* env, jlong handle, jbyteArray into) {
  AnalysisInstance* instance = instanceOf(handle);
  if (instance == nullptr || into == nullptr) return 0;
  jsize capacity = env->GetArrayLength(into);
  if (env->ExceptionCheck()) return -1;
  if (capacity > static_cast<jsize>(RESULT_BUFFER_SIZE)) capacity = static_cast<jsize>(RESULT_BUFFER_SIZE);
  char* bytes = instance->state.resultBuffer.bytes;
  const long got = readInstanceOutput(instance, bytes, static_cast<std::size_t>(capacity));
  if (got > 0) {
    env->SetByteArrayRegion(into, 0, static_cast<jsize>(got), reinterpret_cast<const jbyte*>(bytes));
    if (env->ExceptionCheck()) return -1;
  }
  return static_cast<jint>(got);
}

#ifndef _WIN32
// At the end of the process (exit, after the JVM's own end: normally, or by
// SIGINT or SIGTERM), or when the library is unloaded: the analysers of
// runs still in progress are stopped, with all they started. On Windows the
// job objects of the runs do that as their handles close with the process.
__attribute__((destructor)) void endOfLibrary() { endRunsInProgress(); }
#endif

}  // namespace

// The six entry points of one class, named by the JNI rule: Java_, then the
// class's name with its package, dots as underscores, then the method.
#define QUENDRIX_ENTRY_POINTS(CLASS)                                                              \
  JNIEXPORT jint JNICALL Java_##CLASS##_initAnalysis(JNIEnv*, jobject) {                          \
    return initAnalysisCall();                                                                    \
  }                                                                                               \
  JNIEXPORT jint JNICALL Java_##CLASS##_makeAnalysis(JNIEnv* env, jobject, jstring text) {        \
    return makeAnalysisCall(env, text);                                                           \
  }                                                                                               \
  JNIEXPORT jstring JNICALL Java_##CLASS##_getAnalysisResult(JNIEnv* env, jobject) {              \
    return getAnalysisResultCall(env);                                                            \
  }                                                                                               \
  JNIEXPORT jint JNICALL Java_##CLASS##_finalAnalysis(JNIEnv*, jobject) {                         \
    return finalAnalysisCall();                                                                   \
  }                                                                                               \
  JNIEXPORT jint JNICALL Java_##CLASS##_setAnalysisTimeLimit(JNIEnv*, jobject, jint milliseconds) { \
    return setAnalysisTimeLimitCall(milliseconds);                                                \
  }                                                                                               \
  JNIEXPORT jint JNICALL Java_##CLASS##_getAnalysisExitStatus(JNIEnv*, jobject) {                 \
    return getAnalysisExitStatusCall();                                                           \
  }

extern "C" {
QUENDRIX_ENTRY_POINTS(Quendrix)
QUENDRIX_ENTRY_POINTS(org_quendrix_Quendrix)

// The natives of org.quendrix.AnalyserNatives, all static.
JNIEXPORT jlong JNICALL Java_org_quendrix_AnalyserNatives_open(JNIEnv* env, jclass, jstring folder,
                                                                jbyteArray folderBytes, jbyteArray commandLine,
                                                                jint timeLimit, jintArray failure) {
  return openInstance(env, folder, folderBytes, commandLine, timeLimit, failure);
}
JNIEXPORT jlong JNICALL Java_org_quendrix_AnalyserNatives_openWords(JNIEnv* env, jclass, jstring folder,
                                                                     jbyteArray folderBytes, jbyteArray words,
                                                                     jint timeLimit, jintArray failure) {
  if (words == nullptr) return 0;
  return openInstance(env, folder, folderBytes, nullptr, timeLimit, failure, words);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_commandLine(JNIEnv* env, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  const char* line = instance->state.commandLine;
  return byteArrayOf(env, line, static_cast<jsize>(std::strlen(line)));
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_shareLock(JNIEnv*, jclass, jlong handle,
                                                                        jlong with) {
  AnalysisInstance* instance = instanceOf(handle);
  AnalysisInstance* other = instanceOf(with);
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
                                                                jboolean framed, jlong waiter, jlong run) {
  return beginCall(env, handle, text, framed, waiter, run);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_finish(JNIEnv*, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  return instance == nullptr ? static_cast<jint>(INSTANCE_CLOSED) : static_cast<jint>(finishWithInstance(instance));
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_AnalyserNatives_hasEnded(JNIEnv*, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  return instance == nullptr || startedProcessEnded(instance->started) ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_endRun(JNIEnv*, jclass, jlong handle, jlong run,
                                                                jboolean interrupted) {
  if (AnalysisInstance* instance = instanceOf(handle)) {
    endInstanceRun(instance, static_cast<std::uint64_t>(run), interrupted == JNI_TRUE);
  }
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_analyse(JNIEnv* env, jclass, jlong handle,
                                                                  jbyteArray text, jboolean framed) {
  return analyseCall(env, handle, text, framed);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_failure(JNIEnv* env, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  return byteArrayOf(env, instance->failure, static_cast<jsize>(std::strlen(instance->failure)));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_errorText(JNIEnv* env, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  if (instance == nullptr) return nullptr;
  return byteArrayOf(env, instance->state.narrowing.bytes, instance->errorTextLength);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_exitStatus(JNIEnv*, jclass, jlong handle) {
  AnalysisInstance* instance = instanceOf(handle);
  return instance == nullptr ? -1 : getAnalysisExitStatus(&instance->state);
}
JNIEXPORT jint JNICALL Java_org_quendrix_AnalyserNatives_readOutput(JNIEnv* env, jclass, jlong handle,
                                                                     jbyteArray into) {
  return readOutputCall(env, handle, into);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_discard(JNIEnv*, jclass, jlong handle) {
  if (AnalysisInstance* instance = instanceOf(handle)) discardInstanceOutput(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_stop(JNIEnv*, jclass, jlong handle) {
  if (AnalysisInstance* instance = instanceOf(handle)) stopInstance(instance);
}
JNIEXPORT void JNICALL Java_org_quendrix_AnalyserNatives_free(JNIEnv*, jclass, jlong handle) {
  freeInstance(instanceOf(handle));
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_AnalyserNatives_systemMessage(JNIEnv* env, jclass, jint error) {
  char text[512];
  describeMakeError(error, text, sizeof text);
  return byteArrayOf(env, text, static_cast<jsize>(std::strlen(text)));
}
}  // extern "C"
