// The static API's state and the lock that guards it.
#include "static_state.h"

#include <cstring>

#include "analysis_run.h"
#include "call_lock.h"
#include "result_retrieval.h"

namespace {

// In zeroed storage (bss), however large its buffers are.
AnalysisState analysisState;

#ifdef _WIN32
ProcessWatch staticWatch = {SRWLOCK_INIT, nullptr, nullptr, false, 0, false, false};
#else
ProcessWatch staticWatch = {PTHREAD_MUTEX_INITIALIZER, 0, -1, -1, false, 0, false, false};
#endif

// The one part of the state that is not zero, set as the library loads.
struct WatchArmed {
  WatchArmed() { analysisState.settings.watch = &staticWatch; }
} watchArmed;

}  // namespace

AnalysisState* staticState() { return &analysisState; }

void resetStaticState() {
  releaseOutput(&analysisState, WorkFiles::KEPT);  // closes the stream and releases the lock
  releaseRunBuffers(&analysisState);
  std::memset(&analysisState, 0, sizeof analysisState);
  analysisState.settings.watch = &staticWatch;
}

#ifdef _WIN32
SRWLOCK callMutex = SRWLOCK_INIT;
#else
pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
