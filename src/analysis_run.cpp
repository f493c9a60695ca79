// One analysis run: the Java text narrowed to bytes, the input file written
// between its markers, the analyser started and waited for.
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis_state.h"
#include "jni_guards.h"
#include "process.h"

namespace {

// Code units fetched from the virtual machine per call: the text is copied
// straight into its byte buffer, with no second copy of the whole string.
constexpr jsize NARROWING_CHUNK = 8192;

// Narrows text into a new byte text, each UTF-16 code unit to its low byte.
// Returns false, with nothing allocated, when the characters cannot be had.
bool toByteText(JNIEnv* env, jstring text, ByteText* byteText) {
  const jsize length = env->GetStringLength(text);
  if (env->ExceptionCheck()) return false;
  HeapBuffer<char> bytes(
      static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1)));
  if (bytes.get() == nullptr) return false;
  jchar units[NARROWING_CHUNK];
  for (jsize start = 0; start < length; start += NARROWING_CHUNK) {
    const jsize count =
        length - start < NARROWING_CHUNK ? length - start : NARROWING_CHUNK;
    env->GetStringRegion(text, start, count, units);
    if (env->ExceptionCheck()) return false;
    char* out = bytes.get() + start;
    for (jsize i = 0; i < count; ++i) {
      out[i] = static_cast<char>(units[i] & 0xFF);
    }
  }
  bytes.get()[length] = '\0';
  byteText->length = static_cast<std::size_t>(length);
  byteText->bytes = bytes.release();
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

int writeInputFile(const char* path, const ByteText& text) {
  FileGuard file(path[0] == '\0' ? nullptr : std::fopen(path, "w"));
  if (!file) return 0;
  // A write or close that fails (a full disk, say) would leave the analyser
  // a cut text while the run reported success: it fails the run instead.
  const bool written =
      std::fputs("<text>\n", file.get()) >= 0 &&
      std::fwrite(text.bytes, 1, text.length, file.get()) == text.length &&
      std::fputs("\n</text>\n", file.get()) >= 0;
  return file.close() && written ? 1 : 0;
}

int runAnalysis(const ByteText& text) {
  closeResultStream();
  deriveWorkPaths();
  if (writeInputFile(analysisState.inputPath, text) == 0) {
    reportFailure("Input file error");
    return 0;
  }
  if (!runProcessToEnd(analysisState.commandLine)) {
    reportFailure("CreateProcess failed: \"%s\"\n", analysisState.commandLine);
    return 0;
  }
  return 1;
}

extern "C" JNIEXPORT jint JNICALL Java_Quendrix_makeAnalysis(JNIEnv* env,
                                                            jobject,
                                                            jstring text) {
  if (env == nullptr || text == nullptr) return 0;
  ByteText byteText{};
  if (!toByteText(env, text, &byteText)) return 0;
  HeapBuffer<char> owner(byteText.bytes);
  return runAnalysis(byteText);
}
