// The words of each way a run can fail: one row per outcome, with what an
// instance's failure says and what the static API prints, so that the two
// faces of one outcome are written side by side.
#ifndef QUENDRIX_OUTCOME_MESSAGES_H
#define QUENDRIX_OUTCOME_MESSAGES_H

#include <cstddef>

#include "analysis_run.h"
#include "analysis_state.h"

enum class MessageFace {
  INSTANCE,    // an instance's failure, handed to the Java side
  STATIC_API,  // the static API's diagnostic, printed as it always was
};

// Writes the message of outcome, for face, into text (size bytes, always
// terminated), from the state's paths, command line, limit and error:
// false, with text empty, where that face says nothing of the outcome (a
// run that went through, or one whose failure the caller's side tells).
bool describeOutcome(const AnalysisState* state, RunOutcome outcome, MessageFace face, char* text,
                     std::size_t size);

// The words of the state's command line (its words, or its line split by
// the word rule) as a POSIX shell reads them: each word that holds a blank,
// a quote or another character that the shell takes apart in single
// quotes, a ' in one as '\'', an empty word as ''. Into text (size bytes,
// always terminated; cut, ending in "...", where it does not fit): its
// length. The run's own names are in it, as the analyser was given them.
std::size_t quoteCommandLine(const AnalysisState* state, char* text, std::size_t size);

#endif
