/* The fake JNIEnv: see fake_jni.h. */
#include "fake_jni.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Kept in each object's header. The code here reads it back only to tell byte arrays, which are
   counted, from the rest. */
enum Kind { STRING_OBJECT, BYTES_OBJECT, INTS_OBJECT, LONGS_OBJECT };

/* Header and elements share one block: newObject allocates past the end of the struct, so the
   one-element arrays in the union stand for as many elements as length says. */
struct Object {
  struct Object* next;
  enum Kind kind;
  /* Counted in elements, not bytes: a string of 5 units has length 5 and holds 10 bytes. */
  jsize length;
  union {
    jchar units[1];
    jbyte bytes[1];
    jint ints[1];
    jlong longs[1];
  } at;
};

/* The busy flag is a spin lock over the list and over the environment's liveArrays, so that
   threads can make and delete objects at once. */
struct FakeObjects {
  atomic_flag busy;
  struct Object* first;
};

/* The one class and method that the library asks for. */
static char stringClass;
/* Only the addresses of these two variables matter, as tokens to compare with; their contents are
   never read. */
static char getBytesMethod;

/* Valid because table is the first member of FakeEnv, so the address that fakeEnvJni hands out is
   also the address of the whole struct. */
static struct FakeEnv* fakeOf(JNIEnv* env) { return (struct FakeEnv*)env; }
static struct Object* objectOf(const void* reference) { return (struct Object*)reference; }

/* The block comes zeroed from calloc, which gives new arrays their zeros as in Java. A length of 0
   still gets room for one element. */
static struct Object* newObject(struct FakeEnv* fake, enum Kind kind, jsize length, size_t unit) {
  struct Object* made = calloc(1, offsetof(struct Object, at) + unit * (size_t)(length > 0 ? length : 1));
  if (made == NULL) abort();
  made->kind = kind;
  made->length = length;
  /* Spins until the flag was clear. The acquire here pairs with the release below, so the next
     holder sees the list and the count complete. */
  while (atomic_flag_test_and_set_explicit(&fake->objects->busy, memory_order_acquire)) {
  }
  made->next = fake->objects->first;
  fake->objects->first = made;
  if (kind == BYTES_OBJECT) ++fake->liveArrays;
  atomic_flag_clear_explicit(&fake->objects->busy, memory_order_release);
  return made;
}

/* The sum is taken in long long because start 2147483647 with length 1 would overflow a jint. An
   empty region at the very end (start equal to o->length) is in range. */
static int outOfRange(const struct Object* o, jsize start, jsize length) {
  return start < 0 || length < 0 || (long long)start + length > o->length;
}

/* Whether a region lies within o; where it does not, the exception that the
 * JVM would raise is pending. */
static int inRange(JNIEnv* env, const struct Object* o, jsize start, jsize length) {
  if (!outOfRange(o, start, length)) return 1;
  fakeOf(env)->exceptionPending = true;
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
/* Answers only for the exact name and signature; the token returned is what CallVoidMethodV later
   compares its method with. */
static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
  if (type != (jclass)&stringClass || strcmp(name, "getBytes") != 0 || strcmp(signature, "(II[BI)V") != 0) {
    fakeOf(env)->exceptionPending = true; /* NoSuchMethodError */
    return NULL;
  }
  return (jmethodID)&getBytesMethod;
}
/* Lowers the count but frees nothing: the block stays listed until fakeEnvFree, so a test can
   still read an array that the library has deleted. */
static void JNICALL DeleteLocalRef(JNIEnv* env, jobject o) {
  struct FakeEnv* fake = fakeOf(env);
  /* The class token must be ruled out before kind is read, since it points to a single char and
     not to an Object. */
  if (o == NULL || o == (jobject)&stringClass || objectOf(o)->kind != BYTES_OBJECT) return;
  while (atomic_flag_test_and_set_explicit(&fake->objects->busy, memory_order_acquire)) {
  }
  --fake->liveArrays;
  atomic_flag_clear_explicit(&fake->objects->busy, memory_order_release);
}
static jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
  struct FakeEnv* fake = fakeOf(env);
  if (fake->failNewByteArray || length < 0) {
    fake->exceptionPending = true;
    return NULL;
  }
  return (jbyteArray)newObject(fake, BYTES_OBJECT, length, 1);
}
/* String.getBytes(srcBegin, srcEnd, dst, dstBegin): each unit's low byte. */
static void JNICALL CallVoidMethodV(JNIEnv* env, jobject o, jmethodID method, va_list arguments) {
  struct FakeEnv* fake = fakeOf(env);
  const struct Object* s = objectOf(o);
  /* The arguments have to be taken in the order of the signature (II[BI)V: srcBegin, srcEnd, dst,
     dstBegin. */
  const jint begin = va_arg(arguments, jint);
  const jint end = va_arg(arguments, jint);
  struct Object* into = objectOf(va_arg(arguments, jbyteArray));
  const jint at = va_arg(arguments, jint);
  /* Failed calls count too. With failGetBytesFrom at 2, calls 0 and 1 can succeed and every later
     one raises. */
  const int call = fake->getBytesCalls++;
  if (method != (jmethodID)&getBytesMethod || fake->failGetBytes ||
      (fake->failGetBytesFrom >= 0 && call >= fake->failGetBytesFrom) || begin > end ||
      outOfRange(s, begin, end - begin) || outOfRange(into, at, end - begin)) {
    fake->exceptionPending = true;
    return;
  }
  /* With begin 3, end 5 and at 10, units 3 and 4 go to bytes 10 and 11; a unit 0x20AC would be
     stored as 0xAC. */
  for (jint i = begin; i < end; ++i) into->at.bytes[at + i - begin] = (jbyte)(s->at.units[i] & 0xFF);
}
static void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, jbyte* to) {
  const struct Object* o = objectOf(a);
  /* Out of range, nothing is copied and the caller's buffer stays as it was. */
  if (inRange(env, o, start, length)) memcpy(to, o->at.bytes + start, (size_t)length);
}
static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, const jbyte* from) {
  struct Object* o = objectOf(a);
  if (inRange(env, o, start, length)) memcpy(o->at.bytes + start, from, (size_t)length);
}
static void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray a, jsize start, jsize length, const jint* from) {
  struct Object* o = objectOf(a);
  /* Pointer arithmetic scales start by the element size, but memcpy counts bytes, so the length
     needs the sizeof. */
  if (inRange(env, o, start, length)) memcpy(o->at.ints + start, from, sizeof(jint) * (size_t)length);
}
static void JNICALL SetLongArrayRegion(JNIEnv* env, jlongArray a, jsize start, jsize length, const jlong* from) {
  struct Object* o = objectOf(a);
  if (inRange(env, o, start, length)) memcpy(o->at.longs + start, from, sizeof(jlong) * (size_t)length);
}
static jsize JNICALL GetArrayLength(JNIEnv* env, jarray a) {
  (void)env;
  return objectOf(a)->length;
}
static void JNICALL GetStringRegion(JNIEnv* env, jstring s, jsize start, jsize length, jchar* to) {
  const struct Object* o = objectOf(s);
  if (inRange(env, o, start, length)) memcpy(to, o->at.units + start, sizeof(jchar) * (size_t)length);
}
static jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length) {
  struct FakeEnv* fake = fakeOf(env);
  if (fake->failNewString) {
    fake->exceptionPending = true;
    return NULL;
  }
  return fakeString(fake, units, length);
}
/* The flag stays set until ExceptionClear; no other function here resets it or refuses to run
   while it is set. */
static jboolean JNICALL ExceptionCheck(JNIEnv* env) { return fakeOf(env)->exceptionPending ? JNI_TRUE : JNI_FALSE; }
static void JNICALL ExceptionClear(JNIEnv* env) { fakeOf(env)->exceptionPending = false; }
/* No class is found here (java.lang.Thread among them): the library then
 * runs without asking whether the calling thread is interrupted. */
static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  (void)env;
  (void)name;
  /* No exception is left pending, unlike in a JVM, where a failed FindClass raises one. */
  return NULL;
}

/* The memset leaves every function not assigned below NULL, which is why calling one crashes.
   Calling this again before fakeEnvFree would lose the list of objects. */
void fakeEnvInit(struct FakeEnv* fake) {
  memset(fake, 0, sizeof *fake);
  fake->objects = calloc(1, sizeof *fake->objects);
  if (fake->objects == NULL) abort();
  atomic_flag_clear(&fake->objects->busy);
  /* Zero would mean failing from the first call on, so the memset's value has to be replaced. */
  fake->failGetBytesFrom = -1;
  struct JNINativeInterface_* f = &fake->functions;
  f->GetStringLength = GetStringLength;
  f->GetObjectClass = GetObjectClass;
  f->GetMethodID = GetMethodID;
  f->DeleteLocalRef = DeleteLocalRef;
  f->NewByteArray = NewByteArray;
  f->CallVoidMethodV = CallVoidMethodV;
  f->GetByteArrayRegion = GetByteArrayRegion;
  f->SetByteArrayRegion = SetByteArrayRegion;
  f->SetIntArrayRegion = SetIntArrayRegion;
  f->SetLongArrayRegion = SetLongArrayRegion;
  f->GetArrayLength = GetArrayLength;
  f->GetStringRegion = GetStringRegion;
  f->NewString = NewString;
  f->ExceptionCheck = ExceptionCheck;
  f->ExceptionClear = ExceptionClear;
  f->FindClass = FindClass;
  /* The table points into fake itself, so the struct must stay at its address after this: a copy
     would still use the original's functions. */
  fake->table = f;
}

/* A second call does nothing, as objects is NULL by then. No thread may still be using the
   environment or its objects. */
void fakeEnvFree(struct FakeEnv* fake) {
  if (fake->objects == NULL) return;
  for (struct Object* o = fake->objects->first; o != NULL;) {
    /* Read before the free, since the link lies in the block being freed. */
    struct Object* next = o->next;
    free(o);
    o = next;
  }
  free(fake->objects);
  fake->objects = NULL;
}

/* In C a JNIEnv is itself a pointer to the function table, so the address of the table member is a
   JNIEnv*. */
JNIEnv* fakeEnvJni(struct FakeEnv* fake) { return (JNIEnv*)&fake->table; }

jstring fakeString(struct FakeEnv* fake, const jchar* units, jsize length) {
  struct Object* made = newObject(fake, STRING_OBJECT, length, sizeof(jchar));
  if (length > 0) memcpy(made->at.units, units, sizeof(jchar) * (size_t)length);
  return (jstring)made;
}

jstring fakeStringOf(struct FakeEnv* fake, const char* latin1) {
  const jsize length = (jsize)strlen(latin1);
  struct Object* made = newObject(fake, STRING_OBJECT, length, sizeof(jchar));
  /* Without the cast, a byte such as 0xE9 would become the unit 0xFFE9 where char is signed. */
  for (jsize i = 0; i < length; ++i) made->at.units[i] = (unsigned char)latin1[i];
  return (jstring)made;
}

/* These arrays count in liveArrays as well, just like those from NewByteArray. */
jbyteArray fakeBytes(struct FakeEnv* fake, const void* bytes, jsize length) {
  struct Object* made = newObject(fake, BYTES_OBJECT, length, 1);
  if (bytes != NULL && length > 0) memcpy(made->at.bytes, bytes, (size_t)length);
  return (jbyteArray)made;
}

jintArray fakeInts(struct FakeEnv* fake, jsize count) {
  return (jintArray)newObject(fake, INTS_OBJECT, count, sizeof(jint));
}

jlongArray fakeLongs(struct FakeEnv* fake, jsize count) {
  return (jlongArray)newObject(fake, LONGS_OBJECT, count, sizeof(jlong));
}

/* The accessors below do not check the kind. Their pointers lead into the object itself, so writes
   change it, and they hold until fakeEnvFree. */
jsize fakeLength(const void* object) { return objectOf(object)->length; }
const jchar* fakeUnits(jstring string) { return objectOf(string)->at.units; }
jbyte* fakeByteData(jbyteArray array) { return objectOf(array)->at.bytes; }
jint* fakeIntData(jintArray array) { return objectOf(array)->at.ints; }
jlong* fakeLongData(jlongArray array) { return objectOf(array)->at.longs; }
