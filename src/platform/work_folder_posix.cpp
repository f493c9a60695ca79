// Names in a work folder on POSIX systems: the *at calls on the folder's
// descriptor, so that a folder's name of any length, and a folder that is
// renamed while it is in use, make no difference.
#include "work_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "folder_walk.h"
#include "glibc_floor.h"

int folderDescriptor(const WorkFolder& folder) { return folder.own ? folder.descriptor : AT_FDCWD; }

namespace {

// The folder that holds a name, open for the time of one call, and the
// last part of the name within it: the work folder itself for a plain name.
class HoldingFolder {
 public:
  HoldingFolder(int folder, const char* name) {
    if (std::strchr(name, '/') == nullptr) {
      descriptor_ = folder;
      base_ = name;
      return;
    }
    error_ = openHoldingFolder(folder, name, FOLDER_ONLY, &base_, &opened_);
    descriptor_ = opened_;
  }
  ~HoldingFolder() {
    if (opened_ >= 0) close(opened_);
  }
  HoldingFolder(const HoldingFolder&) = delete;
  HoldingFolder& operator=(const HoldingFolder&) = delete;
  // -1 when the folder cannot be opened, for error's cause.
  int descriptor() const { return descriptor_; }
  int error() const { return error_; }
  const char* base() const { return base_; }

 private:
  int descriptor_ = -1;
  int opened_ = -1;
  int error_ = 0;
  const char* base_ = "";
};

// The most links within each other that an open follows to its file.
constexpr int MOST_FOLLOWED = 8;

// Opens name in folder with flags, a regular file only and without ever
// waiting, into *opened: 0, or the cause. followed: the links that led here.
int openRegular(int folder, const char* name, int flags, int* opened, int followed = 0) {
  *opened = -1;
  HoldingFolder holding(folder, name);
  if (holding.descriptor() == -1) return holding.error();
  constexpr int always = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int descriptor = openat(holding.descriptor(), holding.base(), flags | always | O_NOFOLLOW, 0666);
  // ELOOP: a link. EACCES: perhaps one that the kernel's own rule refused
  // (protected_symlinks on), told here in the same words as where it is off.
  if (descriptor == -1 && (errno == ELOOP || errno == EACCES)) {
    const int error = errno;
    char* target = static_cast<char*>(malloc(PATH_MAX));
    if (target == nullptr) return ENOMEM;
    int read = readFollowedLink(holding.descriptor(), holding.base(), target, PATH_MAX);
    if (read == EINVAL || (read != WORK_FILE_FOREIGN_LINK && error == EACCES)) read = error;
    if (read == 0 && followed >= MOST_FOLLOWED) read = ELOOP;
    // Followed, walked as any name is, but never created through: a link
    // that names nothing stays so, and no file outside the folder comes to be.
    if (read == 0) read = openRegular(holding.descriptor(), target, flags & ~O_CREAT, opened, followed + 1);
    free(target);
    return read;
  }
  // ENXIO: a FIFO with nobody at its other end, or a socket.
  if (descriptor == -1) return errno == ENXIO ? WORK_FILE_NOT_REGULAR : errno;
  struct stat status;
  int error = statOpen(descriptor, &status) != 0 ? errno
              : S_ISREG(status.st_mode)           ? 0
                                                  : WORK_FILE_NOT_REGULAR;
  // Reads and writes of a regular file wait as they always did.
  if (error == 0 && fcntl(descriptor, F_SETFL, flags & O_APPEND) == -1) error = errno;
  if (error != 0) {
    close(descriptor);
    return error;
  }
  *opened = descriptor;
  return 0;
}

// A stream over descriptor (closed where it cannot be had) into *file: 0, or the cause.
int streamOf(int descriptor, const char* mode, std::FILE** file) {
  *file = fdopen(descriptor, mode);
  if (*file != nullptr) return 0;
  const int error = errno;
  close(descriptor);
  return error;
}

}  // namespace

int openNullDevice(std::FILE** file) {
  *file = nullptr;
  const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  return streamOf(descriptor, "rb", file);
}

int openInFolder(const WorkFolder& folder, const char* name, WorkFileMode mode, std::FILE** file) {
  *file = nullptr;
  if (name[0] == '\0') return ENOENT;
  constexpr int write = O_WRONLY | O_CREAT | O_TRUNC;
  constexpr int append = O_WRONLY | O_CREAT | O_APPEND;
  const int flags[] = {O_RDONLY, write, append, O_RDONLY, write, append};
  const char* modes[] = {"r", "w", "a", "r", "w", "a"};
  int descriptor = -1;
  if (const int error = openRegular(folderDescriptor(folder), name, flags[mode], &descriptor)) return error;
  return streamOf(descriptor, modes[mode], file);
}

namespace {

// checkLinkInFolder's answer for name in folder, followed links after
// others: a link that the rule follows is answered for what it names.
int checkLink(int folder, const char* name, int followed) {
  HoldingFolder holding(folder, name);
  if (holding.descriptor() == -1) return holding.error() == WORK_FILE_FOREIGN_LINK ? WORK_FILE_FOREIGN_LINK : 0;
  char* target = static_cast<char*>(malloc(PATH_MAX));
  if (target == nullptr) return 0;  // then the open tells
  const int read = readFollowedLink(holding.descriptor(), holding.base(), target, PATH_MAX);
  int answer = read == WORK_FILE_FOREIGN_LINK ? read : 0;
  if (read == 0 && followed < MOST_FOLLOWED) answer = checkLink(holding.descriptor(), target, followed + 1);
  free(target);
  return answer;
}

}  // namespace

int checkLinkInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  return checkLink(folderDescriptor(folder), name, 0);
}

int deleteInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  // Through the folders on the way as a write goes, and as the keeper
  // removes a run's files when the host is gone.
  return removeRegularFile(folderDescriptor(folder), name);
}

int openWorkFolder(WorkFolder* folder, const char* path) {
  *folder = WorkFolder{};
  // Every folder on its way under the rule of the work files' own.
  int descriptor = -1;
  if (const int error = openWalkedFolder(AT_FDCWD, path, O_RDONLY, &descriptor)) return error;
  if (faccessat(descriptor, ".", W_OK | X_OK, 0) != 0) {
    const int error = errno;
    close(descriptor);
    return error;
  }
  char* name = strdup(path);
  if (name == nullptr) {
    close(descriptor);
    return ENOMEM;
  }
  folder->own = true;
  folder->descriptor = descriptor;
  folder->path = name;
  return 0;
}

void closeWorkFolder(WorkFolder* folder) {
  if (!folder->own) return;
  close(folder->descriptor);
  free(folder->path);
  *folder = WorkFolder{};
}
