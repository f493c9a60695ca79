// Handing the analyser's output back one piece per call, and removing the
// work files once it has been read to its end.
#ifndef QUENDRIX_RESULT_RETRIEVAL_H
#define QUENDRIX_RESULT_RETRIEVAL_H

#include <cstddef>

#include "analysis_state.h"

// What becomes of a run's work files when its output is let go.
enum class WorkFiles {
  KEPT,    // left as they are: the output is only forgotten
  REMOVED  // removed, the output and error files first, the input file last
};

// Lets a run's pending output go, all of it, in one place: closes its
// stream and drops what was read ahead, keeps or removes the work files,
// empties outputPath (and with REMOVED the other paths), and only then
// releases inputLock, the folder's guard. Every request then answers null
// (or 0 bytes) until the next run.
void releaseOutput(AnalysisState* state, WorkFiles files);

// Reads the next piece of the analyser's output into piece (LINE_READ_LIMIT
// bytes) and returns its length, or -1 when there is no piece to hand on.
// At the end of the output, it is released with its work files REMOVED; an
// output that cannot be opened is released with them KEPT.
int readResultPiece(AnalysisState* state, char* piece);


// For a run that hands its output on whole: opens the output file as
// the output stream, to be read byte for byte. 0, or the errno value when it
// cannot be opened.
int openOutput(AnalysisState* state);
// Reads the next bytes of the open output into bytes (at most capacity):
// their count; 0 at the end of the output, which is then released with its
// work files REMOVED; -1 on a read error (in outcome.error), after which
// the stream stays open.
long readOutputBytes(AnalysisState* state, char* bytes, std::size_t capacity);

#endif
