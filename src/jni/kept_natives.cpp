// The natives of kept analyser processes (org.quendrix.KeptNatives), each
// on the process that its handle names: its driver (the thread whose text
// it serves) makes the calls one at a time, and any other thread only
// end, under the lock that its Java side frees it under.
#include <jni.h>

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kept_process.h"
#include "run_slot.h"
#include "system_error.h"

namespace {

// Carries Java's calls to a KeptProcess, whose address travels through Java as a jlong handle. A
// start makes the process from a RunSlot and returns that address; the other calls turn it back
// into a pointer, and after free the handle must not be used again. Bytes cross through bounded
// stack buffers, so a long transfer takes several calls, each going by the count that the last one
// returned.
KeptProcess* keptOf(jlong handle) { return reinterpret_cast<KeptProcess*>(static_cast<std::intptr_t>(handle)); }

// Bytes that one write or read moves at most, through a buffer on the stack.
constexpr jsize KEPT_CHUNK = 64 * 1024;

// Returns 0 on failure. The reason goes into element 0 of message as bytes, but only where it can
// be stored: a zero slot returns before any text is made.
jlong startCall(JNIEnv* env, jlong slot, jlong run, jobjectArray message) {
  auto* instance = reinterpret_cast<RunSlot*>(static_cast<std::intptr_t>(slot));
  if (instance == nullptr) return 0;
  KeptProcess* made = nullptr;
  const int error = startKeptProcess(instance, static_cast<std::uint64_t>(run), &made);
  if (error == 0) return static_cast<jlong>(reinterpret_cast<std::intptr_t>(made));
  char text[512];
  // A cancelled start gets this fixed word; other errors get the system's description.
  if (error == ECANCELED) {
    std::snprintf(text, sizeof text, "stopped");
  } else {
    describeSystemError(nativeError(error), text, sizeof text);
  }
  if (message != nullptr) {
    const jsize length = static_cast<jsize>(std::strlen(text));
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes != nullptr) {
      env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(text));
      // No store may be made while an exception is pending, whereas deleting the local reference
      // is allowed even then.
      if (!env->ExceptionCheck()) env->SetObjectArrayElement(message, 0, bytes);
      env->DeleteLocalRef(bytes);
    }
    // Failing to deliver the message must not replace the result, so Java sees the 0 and no
    // exception.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  return 0;
}

jint writeCall(JNIEnv* env, jlong handle, jbyteArray bytes, jint from, jint count) {
  KeptProcess* kept = keptOf(handle);
  if (kept == nullptr || bytes == nullptr || from < 0 || count < 0) return -1;
  char chunk[KEPT_CHUNK];
  // A count of 150000 hands on 65536 bytes at most; the caller offers the rest again with a later
  // from.
  const jsize taken = count < KEPT_CHUNK ? count : KEPT_CHUNK;
  env->GetByteArrayRegion(bytes, from, taken, reinterpret_cast<jbyte*>(chunk));
  // A range outside the array leaves its exception pending, so Java sees that exception and not
  // the -1.
  if (env->ExceptionCheck()) return -1;
  return static_cast<jint>(writeKeptProcess(kept, chunk, static_cast<std::size_t>(taken)));
}

jint readCall(JNIEnv* env, jlong handle, jbyteArray into) {
  KeptProcess* kept = keptOf(handle);
  if (kept == nullptr || into == nullptr) return -1;
  jsize capacity = env->GetArrayLength(into);
  if (env->ExceptionCheck()) return -1;
  // Capped before the read, so that no more is taken from the process than both the chunk and the
  // array can hold: an array of 100 bytes asks for 100.
  if (capacity > KEPT_CHUNK) capacity = KEPT_CHUNK;
  char chunk[KEPT_CHUNK];
  const long got = readKeptProcess(kept, chunk, static_cast<std::size_t>(capacity));
  // Zero and negative results go back unchanged, with the array untouched.
  if (got > 0) {
    env->SetByteArrayRegion(into, 0, static_cast<jsize>(got), reinterpret_cast<const jbyte*>(chunk));
    if (env->ExceptionCheck()) return -1;
  }
  return static_cast<jint>(got);
}

jbyteArray errorsCall(JNIEnv* env, jlong handle) {
  KeptProcess* kept = keptOf(handle);
  if (kept == nullptr) return nullptr;
  static_assert(ERROR_TEXT_LIMIT <= KEPT_CHUNK, "the error text fits the chunk");
  char chunk[ERROR_TEXT_LIMIT];
  const long got = keptProcessErrors(kept, chunk, sizeof chunk);
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(got));
  if (bytes == nullptr) return nullptr;
  env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(got), reinterpret_cast<const jbyte*>(chunk));
  // The half-made array is dropped, and the exception stays pending for Java.
  if (env->ExceptionCheck()) {
    env->DeleteLocalRef(bytes);
    return nullptr;
  }
  return bytes;
}

}  // namespace

extern "C" {
JNIEXPORT jlong JNICALL Java_org_quendrix_KeptNatives_start(JNIEnv* env, jclass, jlong slot, jlong run,
                                                            jobjectArray message) {
  return startCall(env, slot, run, message);
}
JNIEXPORT jint JNICALL Java_org_quendrix_KeptNatives_write(JNIEnv* env, jclass, jlong handle, jbyteArray bytes,
                                                           jint from, jint count) {
  return writeCall(env, handle, bytes, from, count);
}
JNIEXPORT jint JNICALL Java_org_quendrix_KeptNatives_read(JNIEnv* env, jclass, jlong handle, jbyteArray into) {
  return readCall(env, handle, into);
}
JNIEXPORT jint JNICALL Java_org_quendrix_KeptNatives_await(JNIEnv*, jclass, jlong handle, jboolean writing,
                                                           jint milliseconds) {
  KeptProcess* kept = keptOf(handle);
  if (kept == nullptr) return -1;
  // A negative time becomes 0, so -5 waits no longer than 0 does.
  return awaitKeptProcess(kept, writing == JNI_TRUE, milliseconds < 0 ? 0 : milliseconds);
}
JNIEXPORT void JNICALL Java_org_quendrix_KeptNatives_closeInput(JNIEnv*, jclass, jlong handle) {
  // Acts on the pipes alone: the KeptProcess stays allocated and still needs its free.
  if (KeptProcess* kept = keptOf(handle)) closeProcessInput(&kept->pipes);
}
JNIEXPORT jboolean JNICALL Java_org_quendrix_KeptNatives_ended(JNIEnv*, jclass, jlong handle) {
  KeptProcess* kept = keptOf(handle);
  // A zero handle counts as ended, so a caller waiting for the end does not wait for ever.
  return kept == nullptr || keptProcessEnded(kept) ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT void JNICALL Java_org_quendrix_KeptNatives_end(JNIEnv*, jclass, jlong handle) {
  if (KeptProcess* kept = keptOf(handle)) endKeptProcess(kept);
}
JNIEXPORT jint JNICALL Java_org_quendrix_KeptNatives_finish(JNIEnv*, jclass, jlong handle) {
  KeptProcess* kept = keptOf(handle);
  return kept == nullptr ? -1 : finishKeptProcess(kept);
}
JNIEXPORT jbyteArray JNICALL Java_org_quendrix_KeptNatives_errors(JNIEnv* env, jclass, jlong handle) {
  return errorsCall(env, handle);
}
JNIEXPORT void JNICALL Java_org_quendrix_KeptNatives_free(JNIEnv*, jclass, jlong handle) {
  freeKeptProcess(keptOf(handle));
}
}  // extern "C"
