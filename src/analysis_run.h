// One analysis run: the Java text narrowed and written between the input
// file's markers, the analyser started and waited for; the time limit and
// the exit status.
#ifndef QUENDRIX_ANALYSIS_RUN_H
#define QUENDRIX_ANALYSIS_RUN_H

#include <jni.h>

#include "analysis_state.h"

// Where the narrowing of a Java text stands: the text is narrowed a chunk
// at a time into a NarrowingBuffer by the string's own getBytes(int, int,
// byte[], int), which keeps the low byte of each code unit, through a Java
// array of the chunk's size.
struct TextCursor {
  JNIEnv* env;
  jstring string;
  jsize length;        // in UTF-16 code units
  jmethodID getBytes;  // String.getBytes(int, int, byte[], int)
  jbyteArray chunk;    // a local reference, or null for an empty text
};

// Sets up cursor over string (its length, the Java array its chunks pass
// through) and puts the opening marker and the first chunk, narrowed, into
// buffer. False, with the virtual machine's exception pending and nothing
// else touched, when any of it cannot be had.
bool startNarrowing(JNIEnv* env, jstring string, TextCursor* cursor, NarrowingBuffer* buffer);
// Writes the framed text to path, its start being in buffer already: 1 when
// the whole of it was written, 0 when the file cannot be opened or a write
// or the close fails, -1 when a later chunk of the text cannot be fetched.
int writeInputFile(const char* path, const TextCursor& cursor, NarrowingBuffer* buffer);
// Forgets the earlier output (its stream closed, its lock released),
// derives the paths, takes the work files' lock, removes an earlier output, writes the input file, starts the
// analyser and waits for its end. 1 when it ran to its end, else 0.
int runAnalysis(const TextCursor& cursor);

// makeAnalysis's work, with the call lock held: 1 or 0.
jint makeAnalysis(JNIEnv* env, jstring text);
// 0, or -1 for a negative limit, which changes nothing.
int setAnalysisTimeLimit(int milliseconds);
// The last run's exit status, or -1 when none is known.
int getAnalysisExitStatus();

#endif
