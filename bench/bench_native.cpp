// The floors the library is measured against, as JNI natives of the class
// QuendrixBench: the same work in C with no per-line calls, a fork-based
// start for contrast, the least a per-line JNI call can do, and one fwrite of
// a text's bytes into a new file.
#include <jni.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run_slot.h"
#include "process.h"
#include "system_functions.h"

extern char** environ;

namespace {

struct Utf {
  Utf(JNIEnv* env, jstring s) : env(env), s(s), chars(env->GetStringUTFChars(s, nullptr)) {}
  ~Utf() {
    if (chars != nullptr) env->ReleaseStringUTFChars(s, chars);
  }
  JNIEnv* env;
  jstring s;
  const char* chars;
};

// Writes the framed text, as the library does.
bool writeFramed(JNIEnv* env, jbyteArray text, const char* path) {
  const jsize length = env->GetArrayLength(text);
  std::vector<char> bytes(static_cast<std::size_t>(length));
  env->GetByteArrayRegion(text, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  std::fputs("<text>\n", file);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fputs("\n</text>\n", file);
  return std::fclose(file) == 0;
}

// Reads the output to its end, a line at a time, and removes the work files.
jlong readAndRemove(const char* in, const char* out, const char* err) {
  jlong lines = 0;
  if (std::FILE* file = std::fopen(out, "r")) {
    char line[260];
    while (std::fgets(line, sizeof line, file) != nullptr) ++lines;
    std::fclose(file);
  }
  std::remove(in);
  std::remove(out);
  std::remove(err);
  return lines;
}

bool forkAndWait(const char* commandLine) {
  std::string copy = commandLine;
  std::vector<char*> words;
  for (char* word = std::strtok(copy.data(), " \t"); word != nullptr; word = std::strtok(nullptr, " \t")) {
    words.push_back(word);
  }
  words.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(words[0], words.data());
    _exit(127);
  }
  if (child < 0) return false;
  int status;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  return true;
}

// The helper floor's helper (helper_floor.cpp): its socket, or -1.
int helperSocket = -1;

// Receives one answer of the helper in full: whether it came.
bool helperAnswer(std::int32_t* answer) {
  char* at = reinterpret_cast<char*>(answer);
  std::size_t left = 2 * sizeof(std::int32_t);
  while (left > 0) {
    const ssize_t got = recv(helperSocket, at, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    left -= static_cast<std::size_t>(got);
  }
  return true;
}

std::FILE* floorStream = nullptr;
std::vector<char> floorInput;

}  // namespace

extern "C" {

// The whole cycle in one native call: framed input, spawn, wait, read, remove.
JNIEXPORT jlong JNICALL Java_QuendrixBench_floorCycle(JNIEnv* env, jclass, jbyteArray text,
                                                      jstring commandLine, jstring in,
                                                      jstring out, jstring err, jboolean fork) {
  Utf command(env, commandLine), input(env, in), output(env, out), error(env, err);
  if (!writeFramed(env, text, input.chars)) return -1;
  std::string writable = command.chars;
  // The floor is the host's own posix_spawn, never the keeper's start nor
  // the copy of the JVM that takes a pid descriptor where the keeper is not.
  static SystemFunctions direct = [] {
    SystemFunctions functions = lookedUpSystemFunctions();
    functions.keeper = false;
    functions.pidDescriptorStarts = false;
    return functions;
  }();
  replaceSystemFunctions(&direct);
  ProcessEnd end{};
  const bool ran = fork ? forkAndWait(writable.c_str()) : runProcessToEnd(writable.data(), 0, &end) == 0;
  if (!ran) return -1;
  return readAndRemove(input.chars, output.chars, error.chars);
}

// Starts the helper of the helper floor (the program at helper, which
// starts commandLine's words for each request) in the current folder.
JNIEXPORT jboolean JNICALL Java_QuendrixBench_helperStart(JNIEnv* env, jclass, jstring helper, jstring commandLine) {
  Utf program(env, helper), command(env, commandLine);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return JNI_FALSE;
  std::string copy = command.chars;
  std::vector<char*> words{const_cast<char*>(program.chars)};
  for (char* word = std::strtok(copy.data(), " \t"); word != nullptr; word = std::strtok(nullptr, " \t")) {
    words.push_back(word);
  }
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  pid_t child = 0;
  const int error = posix_spawn(&child, program.chars, &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (error != 0) {
    close(pair[0]);
    return JNI_FALSE;
  }
  helperSocket = pair[0];
  return JNI_TRUE;
}

// The cycle of the helper floor: framed input, a request to the helper,
// its two answers, read, remove.
JNIEXPORT jlong JNICALL Java_QuendrixBench_helperCycle(JNIEnv* env, jclass, jbyteArray text, jstring in,
                                                       jstring out, jstring err) {
  Utf input(env, in), output(env, out), error(env, err);
  if (helperSocket < 0 || !writeFramed(env, text, input.chars)) return -1;
  const char request = 'r';
  if (send(helperSocket, &request, 1, MSG_NOSIGNAL) != 1) return -1;
  std::int32_t started[2];
  std::int32_t ended[2];
  if (!helperAnswer(started) || started[0] != 0 || !helperAnswer(ended)) return -1;
  return readAndRemove(input.chars, output.chars, error.chars);
}

JNIEXPORT jboolean JNICALL Java_QuendrixBench_floorOpen(JNIEnv* env, jclass, jstring path) {
  Utf name(env, path);
  floorStream = std::fopen(name.chars, "r");
  return floorStream != nullptr;
}

// One call, one read, one NewString.
JNIEXPORT jstring JNICALL Java_QuendrixBench_floorLine(JNIEnv* env, jclass) {
  char line[260];
  if (std::fgets(line, sizeof line, floorStream) == nullptr) {
    std::fclose(floorStream);
    floorStream = nullptr;
    return nullptr;
  }
  const std::size_t length = std::strlen(line);
  jchar wide[260];
  for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(line[i]);
  return env->NewString(wide, static_cast<jsize>(length));
}

// The bytes that the input floor writes, copied out of the heap untimed.
JNIEXPORT void JNICALL Java_QuendrixBench_floorInputPrepare(JNIEnv* env, jclass, jbyteArray bytes) {
  floorInput.resize(static_cast<std::size_t>(env->GetArrayLength(bytes)));
  env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(floorInput.size()),
                          reinterpret_cast<jbyte*>(floorInput.data()));
}

// C's own way to put bytes into a new file: one fwrite.
JNIEXPORT jboolean JNICALL Java_QuendrixBench_floorInputWrite(JNIEnv* env, jclass, jstring path) {
  Utf name(env, path);
  std::FILE* file = std::fopen(name.chars, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(floorInput.data(), 1, floorInput.size(), file) == floorInput.size();
  return (std::fclose(file) == 0) && written;
}

}  // extern "C"

// The native state that each analyser instance holds, in bytes.
extern "C" JNIEXPORT jlong JNICALL Java_QuendrixBench_instanceStateBytes(JNIEnv*, jclass) {
  return static_cast<jlong>(sizeof(RunSlot));
}
