// The static API: the natives of the host class under both class names that
// declare them (the default package's Quendrix and org.quendrix.Quendrix),
// which share the one static state and the one lock. A call holds the call
// lock for its whole call, so that calls from several threads are served one
// at a time; when the lock cannot be taken, a call touches nothing and gives
// its failure result. Its failures are messages on standard output, its
// text goes in as the low bytes of the string's code units, and its output
// comes back a piece at a time, each byte widened to a code unit.
#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "analysis_run.h"
#include "call_lock.h"
#include "configuration.h"
#include "outcome_messages.h"
#include "result_retrieval.h"
#include "static_state.h"

namespace {

// A Java string as the run's text: its code units narrowed to their low
// bytes by the string's own getBytes(int, int, byte[], int), a chunk at a
// time, through a Java array of the chunk's size.
struct StringChunks {
  JNIEnv* env;
  jstring string;
  jmethodID getBytes;
  jbyteArray chunk;  // a local reference, or null for an empty text
};

bool fetchNarrowed(void* context, std::int32_t from, std::int32_t count, char* into) {
  auto* chunks = static_cast<StringChunks*>(context);
  JNIEnv* env = chunks->env;
  env->CallVoidMethod(chunks->string, chunks->getBytes, from, from + count, chunks->chunk, 0);
  if (env->ExceptionCheck()) return false;
  env->GetByteArrayRegion(chunks->chunk, 0, count, reinterpret_cast<jbyte*>(into));
  return !env->ExceptionCheck();
}

// Sets up chunks and text over string; false, with the virtual machine's
// exception pending, when its length, its getBytes or the array cannot be
// had.
bool sourceOfString(JNIEnv* env, jstring string, StringChunks* chunks, TextSource* text) {
  const jsize length = env->GetStringLength(string);
  if (env->ExceptionCheck()) return false;
  const jclass stringClass = env->GetObjectClass(string);
  if (stringClass == nullptr) return false;
  const jmethodID getBytes = env->GetMethodID(stringClass, "getBytes", "(II[BI)V");
  env->DeleteLocalRef(stringClass);
  if (getBytes == nullptr) return false;
  jbyteArray chunk = nullptr;
  if (length > 0) {
    chunk = env->NewByteArray(length < INPUT_CHUNK ? length : INPUT_CHUNK);
    if (chunk == nullptr) return false;
  }
  *chunks = StringChunks{env, string, getBytes, chunk};
  *text = TextSource{length, false, fetchNarrowed, chunks};
  return true;
}

// Diagnostics go to the process's standard output, flushed at once so that
// they are neither lost nor reordered against the host's own output.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void reportFailure(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

// The message of a run that failed, as the static API gives it.
void reportOutcome(const AnalysisState* state, RunOutcome outcome) {
  char message[WORK_PATH_SIZE + 1024];
  if (describeOutcome(state, outcome, MessageFace::STATIC_API, message, sizeof message)) reportFailure("%s", message);
}

// makeAnalysis's work, with the call lock held: 1 or 0.
jint makeAnalysis(AnalysisState* state, JNIEnv* env, jstring text) {
  state->outcome.exitStatusKnown = false;
  // The first chunk is taken before anything is touched, so that a string
  // whose characters cannot be had leaves the work files as they were.
  StringChunks chunks{};
  TextSource source{};
  RunOutcome outcome = RUN_TEXT_FAILED;
  if (text != nullptr && holdRunBuffers(state) && sourceOfString(env, text, &chunks, &source) &&
      startText(source, &state->run.input)) {
    outcome = runAnalysis(state, source);
  }
  if (chunks.chunk != nullptr) env->DeleteLocalRef(chunks.chunk);
  if (outcome == RUN_DONE) return 1;
  reportOutcome(state, outcome);
  // An output from before is not this text's result.
  releaseOutput(state, WorkFiles::KEPT);
  return 0;
}

// getAnalysisResult's work, with the call lock held: the next piece, each
// byte widened to the code unit of the same value (ISO 8859-1), or null.
jstring getAnalysisResult(AnalysisState* state, JNIEnv* env) {
  char piece[LINE_READ_LIMIT];
  const int length = readResultPiece(state, piece);
  if (length < 0) return nullptr;
  jchar wide[LINE_READ_LIMIT];
  for (int i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(piece[i]);
  return env->NewString(wide, length);
}

jint initAnalysisCall() {
  CallLock lock;
  if (lock.held()) loadCommandLine(staticState());
  return 0;
}

jint makeAnalysisCall(JNIEnv* env, jstring text) {
  CallLock lock;
  return lock.held() ? makeAnalysis(staticState(), env, text) : 0;
}

jstring getAnalysisResultCall(JNIEnv* env) {
  CallLock lock;
  return lock.held() ? getAnalysisResult(staticState(), env) : nullptr;
}

jint finalAnalysisCall() {
  // Does nothing but wait for a call in flight, so that the Java side's end
  // of use comes after it.
  CallLock lock;
  return 0;
}

jint setAnalysisTimeLimitCall(jint milliseconds) {
  CallLock lock;
  return lock.held() ? setAnalysisTimeLimit(staticState(), milliseconds) : -1;
}

jint getAnalysisExitStatusCall() {
  CallLock lock;
  return lock.held() ? getAnalysisExitStatus(staticState()) : -1;
}

#ifndef _WIN32
// At the end of the process (exit, after the JVM's own end: normally, or by
// SIGINT or SIGTERM), or when the library is unloaded: the analysers of
// runs still in progress, of either API, are stopped, with all they
// started. On Windows the job objects of the runs do that as their handles
// close with the process.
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
}  // extern "C"
