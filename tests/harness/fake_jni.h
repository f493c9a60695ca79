/* A JNIEnv of the tests' own, in C, for every program of the tests that
 * plays the JVM: the harness (natively, under musl's loader, under qemu and
 * under Wine) and, through the C++ face of tests/support/fake_jni.h, the
 * unit tests. Java objects are blocks that live until fakeEnvFree; only the
 * functions that the library calls are provided, and calling any other one
 * crashes at once. Faults can be switched on to reach the library's error
 * paths. */
#ifndef QUENDRIX_FAKE_ENV_H
#define QUENDRIX_FAKE_ENV_H

#include <jni.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct FakeObjects;

struct FakeEnv {
  /* First, so that the environment's JNIEnv* points here. */
  const struct JNINativeInterface_* table;
  struct JNINativeInterface_ functions;
  struct FakeObjects* objects;
  /* String.getBytes(int, int, byte[], int) raises an exception ... */
  bool failGetBytes;
  int failGetBytesFrom; /* ... from its call of this number (0 is the first) on; -1: never */
  int getBytesCalls;
  bool failNewByteArray; /* NewByteArray raises OutOfMemoryError */
  bool failNewString;    /* NewString raises OutOfMemoryError */
  /* One pending exception for every thread, as the tests raise them. */
  bool exceptionPending;
  int liveArrays; /* byte arrays made and not yet deleted */
};

void fakeEnvInit(struct FakeEnv* fake);
/* Frees every object made through fake. */
void fakeEnvFree(struct FakeEnv* fake);
JNIEnv* fakeEnvJni(struct FakeEnv* fake);

/* Objects that live as long as fake; threads may make them at once. */
jstring fakeString(struct FakeEnv* fake, const jchar* units, jsize length);
/* A string of the bytes of a C string, each byte one code unit. */
jstring fakeStringOf(struct FakeEnv* fake, const char* latin1);
/* A byte[] of length bytes, copied from bytes (zeros for NULL). */
jbyteArray fakeBytes(struct FakeEnv* fake, const void* bytes, jsize length);
jintArray fakeInts(struct FakeEnv* fake, jsize count);
jlongArray fakeLongs(struct FakeEnv* fake, jsize count);

/* What an object holds. */
jsize fakeLength(const void* object);
const jchar* fakeUnits(jstring string);
jbyte* fakeByteData(jbyteArray array);
jint* fakeIntData(jintArray array);
jlong* fakeLongData(jlongArray array);

#ifdef __cplusplus
}
#endif

#endif
