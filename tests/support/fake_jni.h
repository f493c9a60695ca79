// A JNIEnv of the tests' own: strings are std::u16string objects, and only
// the functions that the library calls are provided; calling any other one
// crashes the test at once. Failures can be switched on to reach the
// library's error paths.
#ifndef QUENDRIX_FAKE_JNI_H
#define QUENDRIX_FAKE_JNI_H

#include <jni.h>

#include <deque>
#include <mutex>
#include <string>

class FakeJni {
 public:
  FakeJni() {
    functions_.GetStringLength = &GetStringLength;
    functions_.GetStringRegion = &GetStringRegion;
    functions_.NewString = &NewString;
    functions_.ExceptionCheck = &ExceptionCheck;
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

  bool failRegion = false;     // GetStringRegion raises an exception
  int failRegionFrom = -1;     // ... from its call of this number (0 is the first) on
  int regionCalls = 0;
  bool failNewString = false;  // NewString raises OutOfMemoryError
  bool exceptionPending = false;

 private:
  static FakeJni*& current() {
    static FakeJni* instance = nullptr;
    return instance;
  }
  static jsize JNICALL GetStringLength(JNIEnv*, jstring s) {
    return static_cast<jsize>(text(s).size());
  }
  static void JNICALL GetStringRegion(JNIEnv*, jstring s, jsize start,
                                      jsize length, jchar* buffer) {
    const std::u16string& value = text(s);
    FakeJni* self = current();
    const int call = self->regionCalls++;
    if (self->failRegion || (self->failRegionFrom >= 0 && call >= self->failRegionFrom) ||
        start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) >
            value.size()) {
      current()->exceptionPending = true;
      return;
    }
    for (jsize i = 0; i < length; ++i) buffer[i] = value[start + i];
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
  static jboolean JNICALL ExceptionCheck(JNIEnv*) {
    return current()->exceptionPending ? JNI_TRUE : JNI_FALSE;
  }

  JNINativeInterface_ functions_{};
  JNIEnv env_{};
  std::deque<std::u16string> strings_;
  std::mutex stringsLock_;
};

#endif
