// The C++ face of the tests' fake JNIEnv (tests/harness/fake_jni.h): strings
// as std::u16string, byte arrays as std::string, the objects and faults of
// one environment that lives as long as this object.
#ifndef QUENDRIX_FAKE_JNI_H
#define QUENDRIX_FAKE_JNI_H

#include <jni.h>

#include <cstddef>
#include <string>
#include <vector>

#include "../harness/fake_jni.h"

// Owns one fake environment, set up on construction and freed on destruction, and converts between
// C++ values and JNI references. A test builds its arguments here, passes env() to the native
// function, then looks at the results through the static readers, which need no environment.
// Faults are switched on and counters read through references into the same state, so a change
// shows on both sides at once.
class FakeJni {
 public:
  FakeJni() { fakeEnvInit(&state_); }
  ~FakeJni() { fakeEnvFree(&state_); }
  // A copy would free the same state twice, and its reference members would still point into the
  // source.
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return fakeEnvJni(&state_); }

  jstring string(const std::u16string& text) {
    // The length goes along with the pointer, so a U+0000 inside the text does not end it.
    return fakeString(&state_, reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
  }
  static std::u16string text(jstring s) {
    return std::u16string(reinterpret_cast<const char16_t*>(fakeUnits(s)), static_cast<std::size_t>(fakeLength(s)));
  }
  jbyteArray bytes(const std::string& bytes) {
    return fakeBytes(&state_, bytes.data(), static_cast<jsize>(bytes.size()));
  }
  jintArray ints(std::size_t count) { return fakeInts(&state_, static_cast<jsize>(count)); }
  jlongArray longs(std::size_t count) { return fakeLongs(&state_, static_cast<jsize>(count)); }
  static std::string array(jbyteArray a) {
    return std::string(reinterpret_cast<const char*>(fakeByteData(a)), static_cast<std::size_t>(fakeLength(a)));
  }
  static std::vector<jint> intArray(jintArray a) {
    return std::vector<jint>(fakeIntData(a), fakeIntData(a) + fakeLength(a));
  }
  static std::vector<jlong> longArray(jlongArray a) {
    return std::vector<jlong>(fakeLongData(a), fakeLongData(a) + fakeLength(a));
  }

 private:
  FakeEnv state_;

 public:
  // The faults of fake_jni.h, to switch on.
  bool& failGetBytes = state_.failGetBytes;
  // Counts calls: with 2, the first two succeed and the third fails.
  int& failGetBytesFrom = state_.failGetBytesFrom;
  int& getBytesCalls = state_.getBytesCalls;
  bool& failNewByteArray = state_.failNewByteArray;
  bool& failNewString = state_.failNewString;
  bool& exceptionPending = state_.exceptionPending;
  const int& liveArrays = state_.liveArrays;
};

#endif
