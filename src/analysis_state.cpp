// The one AnalysisState and the lock that guards it.
#include "analysis_state.h"

#include "call_lock.h"

AnalysisState analysisState;

namespace {

#ifdef _WIN32
ProcessWatch staticWatch = {SRWLOCK_INIT, nullptr, nullptr, false, 0, false, false};
#else
ProcessWatch staticWatch = {PTHREAD_MUTEX_INITIALIZER, 0, false, 0, false, false};
#endif

}  // namespace

AnalysisState* staticState() {
  // Set on every call, as the tests clear the whole state between cases.
  analysisState.watch = &staticWatch;
  return &analysisState;
}

#ifdef _WIN32
SRWLOCK callMutex = SRWLOCK_INIT;
#else
pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
