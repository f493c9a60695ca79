// The static API's one process-wide state, shared by both host classes.
#ifndef QUENDRIX_STATIC_STATE_H
#define QUENDRIX_STATIC_STATE_H

#include "analysis_state.h"

// The state, in static storage: all zero at load but for its watch, which
// is set when the library is loaded; it lives as long as the library.
AnalysisState* staticState();

// For tests: lets the state's output go (its work files kept) and makes the
// state again as it is at load.
void resetStaticState();

#endif
