// The one process-wide lock that every entry point holds for its whole call,
// so that calls from several threads are served one at a time. A run holds it
// while the analyser runs: other calls wait for it to end.
#ifndef QUENDRIX_CALL_LOCK_H
#define QUENDRIX_CALL_LOCK_H

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#ifdef _WIN32
// Statically initialised: nothing to set up at load or tear down at unload.
extern SRWLOCK callMutex;
#else
extern pthread_mutex_t callMutex;
#endif

// Holds callMutex from construction to the end of its scope.
class CallLock {
 public:
#ifdef _WIN32
  CallLock() : held_(true) { AcquireSRWLockExclusive(&callMutex); }
  ~CallLock() { ReleaseSRWLockExclusive(&callMutex); }
#else
  CallLock() : held_(pthread_mutex_lock(&callMutex) == 0) {}
  ~CallLock() {
    if (held_) pthread_mutex_unlock(&callMutex);
  }
#endif
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  // False when the lock could not be taken: the call must then touch nothing.
  bool held() const { return held_; }

 private:
  bool held_;
};

#endif
