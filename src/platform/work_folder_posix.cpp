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

#include "glibc_floor.h"

int folderDescriptor(const WorkFolder& folder) { return folder.own ? folder.descriptor : AT_FDCWD; }

namespace {

#ifdef O_PATH
constexpr int FOLDER_ONLY = O_PATH;  // needs no right to read the folder
#else
constexpr int FOLDER_ONLY = O_RDONLY;
#endif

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

// The rule of the kernel's protected_symlinks: in a folder that others may
// write, a link is followed only when it belongs to this process's user or
// to the folder's owner, so that nobody can plant one that leads a write
// (or a read) of ours to a file of theirs choosing. 0 when base in holding
// is no link or one that may be followed, WORK_FILE_FOREIGN_LINK when not.
int refuseForeignLink(int holding, const char* base) {
  struct stat link;
  if (statInFolder(holding, base, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return 0;
  struct stat owner;
  if (statOpen(holding, &owner) != 0) return errno;
  if ((owner.st_mode & S_IWOTH) == 0) return 0;
  return link.st_uid == geteuid() || link.st_uid == owner.st_uid ? 0 : WORK_FILE_FOREIGN_LINK;
}

// Opens name in folder with flags, a regular file only and without ever
// waiting, into *opened: 0, or the cause.
int openRegular(int folder, const char* name, int flags, int* opened) {
  *opened = -1;
  HoldingFolder holding(folder, name);
  if (holding.descriptor() == -1) return holding.error();
  constexpr int always = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int descriptor = openat(holding.descriptor(), holding.base(), flags | always | O_NOFOLLOW, 0666);
  // ELOOP: a link. EACCES: perhaps one that the kernel's own rule refused
  // (protected_symlinks on), told here in the same words as where it is off.
  if (descriptor == -1 && (errno == ELOOP || errno == EACCES)) {
    const int error = errno;
    const int refused = refuseForeignLink(holding.descriptor(), holding.base());
    if (refused != 0 || error == EACCES) return refused != 0 ? refused : error;
    // Followed, but never created through: a link that names nothing stays
    // so, and no file outside the folder comes to be.
    descriptor = openat(holding.descriptor(), holding.base(), (flags & ~O_CREAT) | always);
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

}  // namespace

namespace {

// A descriptor of a system call's (-1 on failure) into *into: 0, or errno.
int took(int descriptor, int* into) {
  *into = descriptor;
  return descriptor == -1 ? errno : 0;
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

int openHoldingFolder(int folder, const char* name, int flags, const char** base, int* descriptor) {
  *descriptor = -1;
  const char* slash = std::strrchr(name, '/');
  *base = slash == nullptr ? name : slash + 1;
  flags |= O_DIRECTORY | O_CLOEXEC;
  if (slash == nullptr) return took(openat(folder, ".", flags), descriptor);
  // Each folder on the way is opened by itself, never through a link that
  // the rule of refuseForeignLink refuses: a link of another user in a
  // folder that others may write leads nowhere, wherever it is in the name.
  constexpr int step = FOLDER_ONLY | O_DIRECTORY | O_CLOEXEC;
  const char* at = name;
  int current = -1;
  int error = 0;
  if (name[0] == '/') {
    // The first folder by its whole name: the root is nobody else's to
    // write, and an emulator's root (qemu-user's -L) maps whole names only.
    while (*at == '/') ++at;
    const char* end = at;
    while (end < slash && *end != '/') ++end;
    char first[NAME_MAX + 2];
    const std::size_t length = static_cast<std::size_t>(end - at);
    if (length + 1 >= sizeof first) return ENAMETOOLONG;
    first[0] = '/';
    std::memcpy(first + 1, at, length);
    first[length + 1] = '\0';
    error = took(open(first, step), &current);
    at = end;
  } else {
    error = took(openat(folder, ".", step), &current);
  }
  while (error == 0) {
    while (at < slash && *at == '/') ++at;
    if (at >= slash) break;
    const char* end = at;
    while (end < slash && *end != '/') ++end;
    char part[NAME_MAX + 1];
    const std::size_t length = static_cast<std::size_t>(end - at);
    if (length >= sizeof part) {
      close(current);
      return ENAMETOOLONG;
    }
    std::memcpy(part, at, length);
    part[length] = '\0';
    int next = -1;
    error = took(openat(current, part, step | O_NOFOLLOW), &next);
    // A link (ELOOP, or ENOTDIR where the link itself was opened).
    if (error == ELOOP || error == ENOTDIR) {
      error = refuseForeignLink(current, part);
      if (error == 0) error = took(openat(current, part, step), &next);
    }
    close(current);
    current = next;
    at = end;
  }
  if (error != 0) return error;
  error = took(openat(current, ".", flags), descriptor);
  close(current);
  return error;
}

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

int makeInFolder(const WorkFolder& folder, const char* name, std::FILE** file) {
  *file = nullptr;
  if (name[0] == '\0') return ENOENT;
  int descriptor = -1;
  // O_EXCL with O_NOFOLLOW: a link there, even one to nothing, is EEXIST.
  if (const int error = openRegular(folderDescriptor(folder), name, O_WRONLY | O_CREAT | O_EXCL, &descriptor)) {
    return error;
  }
  return streamOf(descriptor, "w", file);
}

bool foundInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return false;
  HoldingFolder holding(folderDescriptor(folder), name);
  if (holding.descriptor() == -1) return false;
  struct stat found;
  if (statInFolder(holding.descriptor(), holding.base(), &found, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(found.st_mode) || S_ISLNK(found.st_mode);
}

int checkLinkInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  HoldingFolder holding(folderDescriptor(folder), name);
  if (holding.descriptor() == -1) return holding.error() == WORK_FILE_FOREIGN_LINK ? WORK_FILE_FOREIGN_LINK : 0;
  return refuseForeignLink(holding.descriptor(), holding.base()) == WORK_FILE_FOREIGN_LINK ? WORK_FILE_FOREIGN_LINK
                                                                                           : 0;
}

int deleteInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  // Only a regular file, or a link to one (the link goes, not the file it
  // names): never a device such as /dev/null, a FIFO, a socket or a folder.
  // Through the folders on the way as a write goes.
  HoldingFolder holding(folderDescriptor(folder), name);
  if (holding.descriptor() == -1) return holding.error();
  struct stat named;
  if (statInFolder(holding.descriptor(), holding.base(), &named) != 0) return errno;
  if (!S_ISREG(named.st_mode)) return S_ISDIR(named.st_mode) ? EISDIR : EPERM;
  return unlinkat(holding.descriptor(), holding.base(), 0) == 0 ? 0 : errno;
}

int openWorkFolder(WorkFolder* folder, const char* path) {
  *folder = WorkFolder{};
  const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor == -1) return errno;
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
