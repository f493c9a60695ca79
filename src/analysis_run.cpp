// One analysis run: the Java text narrowed to bytes and written, a chunk at a
// time, between the input file's markers; the analyser started and waited for.
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "analysis_state.h"
#include "call_lock.h"
#include "process.h"
#include "scoped_file.h"

namespace {

// Fetches the chunk of text that starts at analysisState.narrowing.next and
// narrows it, each UTF-16 code unit to its low byte. False, with the virtual
// machine's exception pending, when the characters cannot be had.
bool narrowNextChunk(const JavaText& text) {
  NarrowingBuffer& chunk = analysisState.narrowing;
  const jsize start = chunk.next;
  const jsize left = text.length - start;
  const jsize count = left < NARROWING_CHUNK ? left : NARROWING_CHUNK;
  chunk.count = 0;
  if (count > 0) {
    text.env->GetStringRegion(text.string, start, count, chunk.units);
    if (text.env->ExceptionCheck()) return false;
  }
  for (jsize i = 0; i < count; ++i) {
    chunk.bytes[i] = static_cast<char>(chunk.units[i] & 0xFF);
  }
  chunk.count = count;
  chunk.next = start + count;
  return true;
}

// Diagnostics go to the process's standard output, flushed at once so that
// they are neither lost nor reordered against the host's own output.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void reportFailure(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

}  // namespace

bool toByteText(JNIEnv* env, jstring string, JavaText* text) {
  const jsize length = env->GetStringLength(string);
  if (env->ExceptionCheck()) return false;
  *text = JavaText{env, string, length};
  analysisState.narrowing.next = 0;
  return narrowNextChunk(*text);
}

int writeInputFile(const char* path, const JavaText& text) {
  FileGuard file(path[0] == '\0' ? nullptr : std::fopen(path, "w"));
  if (!file) return 0;
  // A write or close that fails (a full disk, say) would leave the analyser
  // a cut text while the run reported success: it fails the run instead.
  const NarrowingBuffer& chunk = analysisState.narrowing;
  bool written = std::fputs("<text>\n", file.get()) >= 0;
  for (;;) {
    const std::size_t count = static_cast<std::size_t>(chunk.count);
    written = written && std::fwrite(chunk.bytes, 1, count, file.get()) == count;
    if (!written || chunk.next >= text.length) break;
    if (!narrowNextChunk(text)) return -1;
  }
  written = written && std::fputs("\n</text>\n", file.get()) >= 0;
  return file.close() && written ? 1 : 0;
}

int runAnalysis(const JavaText& text) {
  closeResultStream();
  deriveWorkPaths();
  const int written = writeInputFile(analysisState.inputPath, text);
  if (written < 0) {
    // The virtual machine's exception reports it; no cut text is left behind.
    std::remove(analysisState.inputPath);
    return 0;
  }
  if (written == 0) {
    reportFailure("Input file error");
    return 0;
  }
  if (runProcessToEnd(analysisState.commandLine) != 0) {
    reportFailure("CreateProcess failed: \"%s\"\n", analysisState.commandLine);
    return 0;
  }
  return 1;
}

extern "C" JNIEXPORT jint JNICALL Java_Quendrix_makeAnalysis(JNIEnv* env,
                                                            jobject,
                                                            jstring text) {
  CallLock lock;
  if (!lock.held() || env == nullptr || text == nullptr) return 0;
  // The first chunk is fetched before anything is touched, so that a string
  // whose characters cannot be had leaves the state as it was.
  JavaText javaText{};
  if (!toByteText(env, text, &javaText)) return 0;
  return runAnalysis(javaText);
}
