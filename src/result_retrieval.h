// Handing the analyser's output back one piece per call, and removing the
// work files once it has been read to its end.
#ifndef QUENDRIX_RESULT_RETRIEVAL_H
#define QUENDRIX_RESULT_RETRIEVAL_H

#include <jni.h>

#include <cstddef>

#include "analysis_state.h"

// Reads the next piece of the analyser's output into piece (LINE_READ_LIMIT
// bytes) and returns its length, or -1 when there is no piece to hand on.
// At the end of the output the stream is closed and the work files removed
// (removeRunFiles); an output that cannot be opened is forgotten, its work
// files left as they are.
int readResultPiece(AnalysisState* state, char* piece);
// Closes resultStream, if open, and drops what was read ahead from it.
void closeResultStream(AnalysisState* state);
// Closes resultStream, empties outputPath and releases inputLock, so that
// every request answers null until the next run: after a run that failed,
// nothing there is its.
void forgetOutput(AnalysisState* state);

// getAnalysisResult's work, with the state's lock held: the next piece as a
// Java string, or null.
jstring getAnalysisResult(AnalysisState* state, JNIEnv* env);

// For a run that hands its output on whole: opens the output file as
// resultStream, to be read byte for byte. 0, or the errno value when it
// cannot be opened.
int openOutput(AnalysisState* state);
// Reads the next bytes of the open output into bytes (at most capacity):
// their count; 0 at the end of the output, whose work files are then
// removed (removeRunFiles); -1 on a read error (errno in runError), after
// which the stream stays open.
long readOutputBytes(AnalysisState* state, char* bytes, std::size_t capacity);
// Ends a run whatever it got to: closes its output, removes the output and
// error files first and the input file last, empties the paths, and only
// then lets the lock go.
void removeRunFiles(AnalysisState* state);

#endif
