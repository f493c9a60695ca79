// Handing the analyser's output back to Java one piece per call, and removing
// the work files once it has been read to its end.
#include <jni.h>

#include <cstdio>
#include <cstring>

#include "analysis_state.h"

namespace {

// Reads one piece of at most limit - 1 bytes: up to and including the first
// LF, up to the limit, or up to the end of the stream. Returns its length, or
// -1 when nothing was read. Zero bytes are data, so the length cannot be
// measured with strlen: the buffer is filled with LF first, and fgets writes
// only what it read and one terminating zero. Then either the piece ends in an
// LF followed by that zero, or the first LF left is the fill just after the
// terminating zero.
int readPiece(std::FILE* stream, char* buffer, int limit) {
  std::memset(buffer, '\n', static_cast<std::size_t>(limit));
  if (std::fgets(buffer, limit, stream) == nullptr) return -1;
  const char* firstLf = static_cast<const char*>(
      std::memchr(buffer, '\n', static_cast<std::size_t>(limit)));
  if (firstLf == nullptr) return limit - 1;
  const int position = static_cast<int>(firstLf - buffer);
  if (position + 1 < limit && buffer[position + 1] == '\0') return position + 1;
  return position - 1;
}

// Widens a piece into a new Java string, each byte to the code unit of the
// same value (ISO 8859-1). Null, with the VM's exception pending, on failure.
jstring toJavaString(JNIEnv* env, const char* line, int length) {
  jchar wide[LINE_READ_LIMIT];
  for (int i = 0; i < length; ++i) {
    wide[i] = static_cast<unsigned char>(line[i]);
  }
  return env->NewString(wide, length);
}

void endOfOutput() {
  std::fclose(analysisState.resultStream);
  analysisState.resultStream = nullptr;
  removeWorkFile(analysisState.inputPath, PATH_BUFFER_SIZE);
  removeWorkFile(analysisState.outputPath, PATH_BUFFER_SIZE);
  removeWorkFile(analysisState.errorPath, PATH_BUFFER_SIZE);
}

}  // namespace

void removeWorkFile(char* path, std::size_t size) {
  if (path[0] == '\0') return;
  std::remove(path);
  std::memset(path, 0, size);
}

int readResultLine(char* line) {
  if (analysisState.resultStream == nullptr) {
    if (analysisState.outputPath[0] == '\0') return -1;
    analysisState.resultStream = std::fopen(analysisState.outputPath, "r");
    if (analysisState.resultStream == nullptr) return -1;
  }
  const int length = readPiece(analysisState.resultStream, line, LINE_READ_LIMIT);
  if (length >= 0) return length;
  if (std::feof(analysisState.resultStream)) endOfOutput();
  // Otherwise a read error: the stream stays open and the next call reads on.
  return -1;
}

extern "C" JNIEXPORT jstring JNICALL
Java_Quendrix_getAnalysisResult(JNIEnv* env, jobject) {
  if (env == nullptr) return nullptr;
  char line[LINE_READ_LIMIT];
  const int length = readResultLine(line);
  if (length < 0) return nullptr;
  return toJavaString(env, line, length);
}
