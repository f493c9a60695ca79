// A JNIEnv of the tests' own: strings are std::u16string objects, and only
// the functions that the library calls are provided; calling any other one
// crashes the test at once. Failures can be switched on to reach the
// library's error paths.
#ifndef QUENDRIX_FAKE_JNI_H
#define QUENDRIX_FAKE_JNI_H

#include <jni.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class FakeJni {
 public:
  FakeJni() {
    functions_.GetStringLength = &GetStringLength;
    functions_.GetObjectClass = &GetObjectClass;
    functions_.GetMethodID = &GetMethodID;
    functions_.DeleteLocalRef = &DeleteLocalRef;
    functions_.NewByteArray = &NewByteArray;
    functions_.CallVoidMethodV = &CallVoidMethodV;
    functions_.GetByteArrayRegion = &GetByteArrayRegion;
    functions_.NewString = &NewString;
    functions_.ExceptionCheck = &ExceptionCheck;
    functions_.ExceptionClear = &ExceptionClear;
    functions_.FindClass = &FindClass;
    functions_.GetArrayLength = &GetArrayLength;
    functions_.SetByteArrayRegion = &SetByteArrayRegion;
    functions_.SetIntArrayRegion = &SetIntArrayRegion;
    functions_.SetLongArrayRegion = &SetLongArrayRegion;
    functions_.GetStringRegion = &GetStringRegion;
    env_.functions = &functions_;
    current() = this;
  }
  ~FakeJni() { current() = nullptr; }
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return &env_; }

  // A Java string that lives as long as this object. Threads may make
  // strings at once (the library's NewString calls among them).
  jstring string(const std::u16string& text) {
    std::lock_guard<std::mutex> hold(stringsLock_);
    strings_.push_back(text);
    return reinterpret_cast<jstring>(&strings_.back());
  }
  static const std::u16string& text(jstring s) {
    return *reinterpret_cast<const std::u16string*>(s);
  }

  // A Java byte[] holding bytes, and an int[] of count zeros, that live as
  // long as this object.
  jbyteArray bytes(const std::string& bytes) {
    arrays_.push_back(bytes);
    ++liveArrays;
    return reinterpret_cast<jbyteArray>(&arrays_.back());
  }
  jintArray ints(std::size_t count) {
    intArrays_.emplace_back(count, 0);
    return reinterpret_cast<jintArray>(&intArrays_.back());
  }
  static std::string& array(jbyteArray a) { return *reinterpret_cast<std::string*>(a); }
  static std::vector<jint>& intArray(jintArray a) { return *reinterpret_cast<std::vector<jint>*>(a); }
  // A Java long[] of count zeros.
  jlongArray longs(std::size_t count) {
    longArrays_.emplace_back(count, 0);
    return reinterpret_cast<jlongArray>(&longArrays_.back());
  }
  static std::vector<jlong>& longArray(jlongArray a) { return *reinterpret_cast<std::vector<jlong>*>(a); }

  // String.getBytes(int, int, byte[], int) raises an exception ...
  bool failGetBytes = false;
  int failGetBytesFrom = -1;  // ... from its call of this number (0 is the first) on
  int getBytesCalls = 0;
  bool failNewByteArray = false;  // NewByteArray raises OutOfMemoryError
  bool failNewString = false;     // NewString raises OutOfMemoryError
  bool exceptionPending = false;
  int liveArrays = 0;  // byte arrays made and not yet deleted

 private:
  static FakeJni*& current() {
    static FakeJni* instance = nullptr;
    return instance;
  }
  static jsize JNICALL GetStringLength(JNIEnv*, jstring s) {
    return static_cast<jsize>(text(s).size());
  }
  // The one class, method and kind of array that the library asks for.
  static jclass JNICALL GetObjectClass(JNIEnv*, jobject) {
    return reinterpret_cast<jclass>(&current()->stringClass_);
  }
  static jmethodID JNICALL GetMethodID(JNIEnv*, jclass type, const char* name, const char* signature) {
    FakeJni* self = current();
    if (type != reinterpret_cast<jclass>(&self->stringClass_) ||
        std::string(name) != "getBytes" || std::string(signature) != "(II[BI)V") {
      self->exceptionPending = true;  // NoSuchMethodError
      return nullptr;
    }
    return reinterpret_cast<jmethodID>(&self->getBytes_);
  }
  static void JNICALL DeleteLocalRef(JNIEnv*, jobject object) {
    FakeJni* self = current();
    if (object != reinterpret_cast<jobject>(&self->stringClass_)) --self->liveArrays;
  }
  static jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
    FakeJni* self = current();
    if (self->failNewByteArray || length < 0) {
      self->exceptionPending = true;
      return nullptr;
    }
    self->arrays_.emplace_back(static_cast<std::size_t>(length), '\0');
    ++self->liveArrays;
    return reinterpret_cast<jbyteArray>(&self->arrays_.back());
  }
  // String.getBytes(srcBegin, srcEnd, dst, dstBegin): each code unit's low byte.
  static void JNICALL CallVoidMethodV(JNIEnv*, jobject object, jmethodID method, va_list arguments) {
    FakeJni* self = current();
    const std::u16string& value = text(reinterpret_cast<jstring>(object));
    const jint begin = va_arg(arguments, jint);
    const jint end = va_arg(arguments, jint);
    std::string& destination = array(va_arg(arguments, jbyteArray));
    const jint at = va_arg(arguments, jint);
    const int call = self->getBytesCalls++;
    if (method != reinterpret_cast<jmethodID>(&self->getBytes_) || self->failGetBytes ||
        (self->failGetBytesFrom >= 0 && call >= self->failGetBytesFrom) || begin < 0 ||
        begin > end || static_cast<std::size_t>(end) > value.size() || at < 0 ||
        static_cast<std::size_t>(at) + static_cast<std::size_t>(end - begin) > destination.size()) {
      self->exceptionPending = true;
      return;
    }
    for (jint i = begin; i < end; ++i) {
      destination[static_cast<std::size_t>(at + i - begin)] = static_cast<char>(value[i] & 0xFF);
    }
  }
  static void JNICALL GetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize length, jbyte* buffer) {
    const std::string& value = array(a);
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > value.size()) {
      current()->exceptionPending = true;
      return;
    }
    std::memcpy(buffer, value.data() + start, static_cast<std::size_t>(length));
  }
  static jstring JNICALL NewString(JNIEnv*, const jchar* units, jsize length) {
    FakeJni* self = current();
    if (self->failNewString) {
      self->exceptionPending = true;
      return nullptr;
    }
    return self->string(std::u16string(
        reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length)));
  }
  bool isIntArray(const void* a) const {
    for (const std::vector<jint>& ints : intArrays_) {
      if (&ints == a) return true;
    }
    return false;
  }
  static jsize JNICALL GetArrayLength(JNIEnv*, jarray a) {
    FakeJni* self = current();
    if (self->isIntArray(a)) return static_cast<jsize>(intArray(reinterpret_cast<jintArray>(a)).size());
    for (const std::vector<jlong>& longs : self->longArrays_) {
      if (&longs == static_cast<const void*>(a)) return static_cast<jsize>(longs.size());
    }
    return static_cast<jsize>(array(reinterpret_cast<jbyteArray>(a)).size());
  }
  static void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize length, const jbyte* from) {
    std::string& value = array(a);
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > value.size()) {
      current()->exceptionPending = true;
      return;
    }
    std::memcpy(&value[static_cast<std::size_t>(start)], from, static_cast<std::size_t>(length));
  }
  static void JNICALL SetIntArrayRegion(JNIEnv*, jintArray a, jsize start, jsize length, const jint* from) {
    std::vector<jint>& value = intArray(a);
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > value.size()) {
      current()->exceptionPending = true;
      return;
    }
    std::memcpy(&value[static_cast<std::size_t>(start)], from, sizeof(jint) * static_cast<std::size_t>(length));
  }
  static void JNICALL SetLongArrayRegion(JNIEnv*, jlongArray a, jsize start, jsize length, const jlong* from) {
    std::vector<jlong>& value = longArray(a);
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > value.size()) {
      current()->exceptionPending = true;
      return;
    }
    std::memcpy(&value[static_cast<std::size_t>(start)], from, sizeof(jlong) * static_cast<std::size_t>(length));
  }
  static void JNICALL GetStringRegion(JNIEnv*, jstring s, jsize start, jsize length, jchar* into) {
    const std::u16string& value = text(s);
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > value.size()) {
      current()->exceptionPending = true;
      return;
    }
    std::memcpy(into, value.data() + start, sizeof(jchar) * static_cast<std::size_t>(length));
  }
  static jboolean JNICALL ExceptionCheck(JNIEnv*) {
    return current()->exceptionPending ? JNI_TRUE : JNI_FALSE;
  }
  static void JNICALL ExceptionClear(JNIEnv*) { current()->exceptionPending = false; }
  // No class is found here (java.lang.Thread among them): the library then
  // runs without asking whether the calling thread is interrupted.
  static jclass JNICALL FindClass(JNIEnv*, const char*) { return nullptr; }

  JNINativeInterface_ functions_{};
  JNIEnv env_{};
  std::deque<std::u16string> strings_;
  std::mutex stringsLock_;
  std::deque<std::string> arrays_;
  std::deque<std::vector<jint>> intArrays_;
  std::deque<std::vector<jlong>> longArrays_;
  char stringClass_ = 0;
  char getBytes_ = 0;
};

#endif
