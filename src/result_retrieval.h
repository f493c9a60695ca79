// Handing the analyser's output back one piece per call, and removing the
// work files once it has been read to its end.
#ifndef QUENDRIX_RESULT_RETRIEVAL_H
#define QUENDRIX_RESULT_RETRIEVAL_H

#include <jni.h>

// Reads the next piece of the analyser's output into piece (LINE_READ_LIMIT
// bytes) and returns its length, or -1 when there is no piece to hand on.
// At the end of the output the stream is closed and the work files removed.
int readResultPiece(char* piece);
// Closes resultStream, if open, and drops what was read ahead from it.
void closeResultStream();
// Closes resultStream, empties outputPath and releases inputLock, so that
// every request answers null until the next run: after a run that failed,
// nothing there is its.
void forgetOutput();

// getAnalysisResult's work, with the call lock held: the next piece as a
// Java string, or null.
jstring getAnalysisResult(JNIEnv* env);

#endif
