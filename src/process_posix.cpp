// Starting the analyser on POSIX systems: posix_spawnp, never fork, so the
// cost does not grow with the host's heap.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstring>

#include "analysis_state.h"
#include "process.h"

extern char** environ;

namespace {

// A command line split into words at runs of blanks. There is no quoting,
// just as for the work-file paths, so the analyser sees the same file names as
// the library. Fixed storage: a command line never outgrows its buffer.
struct CommandWords {
  char text[PATH_BUFFER_SIZE];
  char* words[PATH_BUFFER_SIZE / 2 + 1];
};

bool splitWords(const char* commandLine, CommandWords* split) {
  const std::size_t length = std::strlen(commandLine);
  if (length >= sizeof split->text) return false;
  std::memcpy(split->text, commandLine, length + 1);
  std::size_t count = 0;
  char* p = split->text;
  while (*p != '\0') {
    while (isBlank(*p)) *p++ = '\0';
    if (*p == '\0') break;
    split->words[count++] = p;
    while (*p != '\0' && !isBlank(*p)) ++p;
  }
  split->words[count] = nullptr;
  return count > 0;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSettings() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The child keeps only standard input, output and error, starts with an
  // empty signal mask (a Java thread blocks some signals, and a mask is
  // inherited) and with every signal at its default disposition.
  bool prepare() {
    if (!actionsReady_ || !attributesReady_) return false;
    if (posix_spawn_file_actions_addclosefrom_np(&actions_, 3) != 0) {
      return false;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           posix_spawnattr_setflags(
               &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
               0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

// Waits for the child's end. ECHILD means a host that ignores SIGCHLD: the
// kernel has already reaped the child, so it has ended all the same.
void waitForEnd(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
}

}  // namespace

bool runProcessToEnd(char* commandLine) {
  CommandWords split;
  if (!splitWords(commandLine, &split)) return false;
  SpawnSettings settings;
  if (!settings.prepare()) return false;
  pid_t child = 0;
  if (posix_spawnp(&child, split.words[0], settings.actions(),
                   settings.attributes(), split.words, environ) != 0) {
    return false;
  }
  waitForEnd(child);
  return true;
}
