// A process of its own that takes the work-file lock of a path, as another
// JVM would, and holds it until it is killed.
#ifndef QUENDRIX_LOCK_HOLDER_H
#define QUENDRIX_LOCK_HOLDER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_lock.h"

class LockHolder {
 public:
  explicit LockHolder(const char* path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      FileLock lock{};
      const char answer = takeFileLock(WorkFolder{}, path, &lock) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &answer, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    taken_ = child_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~LockHolder() { kill(); }
  bool taken() const { return taken_; }
  void kill() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = 0;
  }

 private:
  pid_t child_ = 0;
  bool taken_ = false;
};

#endif
