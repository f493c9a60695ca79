// The one AnalysisState and the lock that guards it.
#include "analysis_state.h"

#include "call_lock.h"

AnalysisState analysisState;

#ifdef _WIN32
SRWLOCK callMutex = SRWLOCK_INIT;
#else
pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
