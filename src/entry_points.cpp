// The library's exported functions: the native methods of the host class,
// found by their JNI names, under both class names that declare them (the
// default package's Quendrix and org.quendrix.Quendrix), which share the one
// state and the one lock. Each holds the call lock for its whole call, so
// that calls from several threads are served one at a time, and hands over
// to the unit that does the work; the units know nothing of the lock. When
// the lock cannot be taken, a call touches nothing and gives its failure
// result.
#include <jni.h>

#include "analysis_run.h"
#include "call_lock.h"
#include "configuration.h"
#include "result_retrieval.h"

namespace {

jint initAnalysisCall() {
  CallLock lock;
  if (lock.held()) loadCommandLine();
  return 0;
}

jint makeAnalysisCall(JNIEnv* env, jstring text) {
  CallLock lock;
  return lock.held() ? makeAnalysis(env, text) : 0;
}

jstring getAnalysisResultCall(JNIEnv* env) {
  CallLock lock;
  return lock.held() ? getAnalysisResult(env) : nullptr;
}

jint finalAnalysisCall() {
  // Does nothing but wait for a call in flight, so that the Java side's end
  // of use comes after it.
  CallLock lock;
  return 0;
}

jint setAnalysisTimeLimitCall(jint milliseconds) {
  CallLock lock;
  return lock.held() ? setAnalysisTimeLimit(milliseconds) : -1;
}

jint getAnalysisExitStatusCall() {
  CallLock lock;
  return lock.held() ? getAnalysisExitStatus() : -1;
}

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
