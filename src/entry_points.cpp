// The library's exported functions: the native methods of the host class,
// found by their JNI names. Each holds the call lock for its whole call, so
// that calls from several threads are served one at a time, and hands over
// to the unit that does the work; the units know nothing of the lock. When
// the lock cannot be taken, a call touches nothing and gives its failure
// result.
#include <jni.h>

#include "analysis_run.h"
#include "call_lock.h"
#include "configuration.h"
#include "result_retrieval.h"

extern "C" {

JNIEXPORT jint JNICALL Java_Quendrix_initAnalysis(JNIEnv*, jobject) {
  CallLock lock;
  if (lock.held()) loadCommandLine();
  return 0;
}

JNIEXPORT jint JNICALL Java_Quendrix_makeAnalysis(JNIEnv* env, jobject, jstring text) {
  CallLock lock;
  return lock.held() ? makeAnalysis(env, text) : 0;
}

JNIEXPORT jstring JNICALL Java_Quendrix_getAnalysisResult(JNIEnv* env, jobject) {
  CallLock lock;
  return lock.held() ? getAnalysisResult(env) : nullptr;
}

JNIEXPORT jint JNICALL Java_Quendrix_finalAnalysis(JNIEnv*, jobject) {
  // Does nothing but wait for a call in flight, so that the Java side's end
  // of use comes after it.
  CallLock lock;
  return 0;
}

JNIEXPORT jint JNICALL Java_Quendrix_setAnalysisTimeLimit(JNIEnv*, jobject, jint milliseconds) {
  CallLock lock;
  return lock.held() ? setAnalysisTimeLimit(milliseconds) : -1;
}

JNIEXPORT jint JNICALL Java_Quendrix_getAnalysisExitStatus(JNIEnv*, jobject) {
  CallLock lock;
  return lock.held() ? getAnalysisExitStatus() : -1;
}

}  // extern "C"
