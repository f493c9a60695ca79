// Names walked folder by folder: each part opened by itself on the
// descriptor of the folder before it, never through a link that the rule
// refuses, and a link that it follows read and walked in turn, so that no
// part of a name, nor of what a link names, is left to the kernel to follow.
#include "folder_walk.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "glibc_floor.h"
#include "system_error.h"

namespace {

constexpr int STEP = FOLDER_ONLY | O_DIRECTORY | O_CLOEXEC;

// As the kernel: at most 40 links in one name, and at most 8 names of links
// within each other at once.
constexpr int MOST_LINKS = 40;
constexpr int MOST_NESTED = 8;

struct Walk {
  int links = 0;   // followed so far
  int nested = 0;  // the names of links being walked now
};

// A descriptor of a system call's (-1 on failure) into *into: 0, or errno.
int took(int descriptor, int* into) {
  *into = descriptor;
  return descriptor == -1 ? errno : 0;
}

// The rule, for a link of owner in a folder whose status is holding.
int ruleFor(const struct stat& holding, uid_t owner) {
  if ((holding.st_mode & S_IWOTH) == 0) return 0;
  return owner == geteuid() || owner == holding.st_uid ? 0 : WORK_FILE_FOREIGN_LINK;
}

int walkParts(int folder, const char* name, const char* end, Walk* walk, int* into);

// Where opening part in current as a folder failed with failed (ENOTDIR or
// ELOOP): when it is a link that the rule follows, the folder that it names,
// walked from current, into *next (STEP); else the cause.
int followLink(int current, const char* part, int failed, Walk* walk, int* next) {
  *next = -1;
  // On the heap, so that links within links take little of a thread's stack.
  char* target = static_cast<char*>(malloc(PATH_MAX));
  if (target == nullptr) return ENOMEM;
  int error = readFollowedLink(current, part, target, PATH_MAX);
  if (error == EINVAL) error = failed;  // no link
  if (error == 0 && (++walk->links > MOST_LINKS || walk->nested >= MOST_NESTED)) error = ELOOP;
  if (error == 0) {
    ++walk->nested;
    error = walkParts(current, target, target + std::strlen(target), walk, next);
    --walk->nested;
  }
  free(target);
  return error;
}

// Opens the folder that the bytes from name to end give (relative to folder
// unless they begin with '/') into *into (STEP): 0, or the cause with -1.
int walkParts(int folder, const char* name, const char* end, Walk* walk, int* into) {
  *into = -1;
  const char* at = name;
  int current = -1;
  int error = 0;
  if (at < end && *at == '/') {
    // The first folder by its whole name: the root is nobody else's to
    // write, and an emulator's root (qemu-user's -L) maps whole names only.
    while (at < end && *at == '/') ++at;
    const char* stop = at;
    while (stop < end && *stop != '/') ++stop;
    char first[NAME_MAX + 2];
    const std::size_t length = static_cast<std::size_t>(stop - at);
    if (length + 1 >= sizeof first) return ENAMETOOLONG;
    first[0] = '/';
    std::memcpy(first + 1, at, length);
    first[length + 1] = '\0';
    error = took(open(first, STEP), &current);
    at = stop;
  } else {
    error = took(openat(folder, ".", STEP), &current);
  }
  while (error == 0) {
    while (at < end && *at == '/') ++at;
    if (at >= end) break;
    const char* stop = at;
    while (stop < end && *stop != '/') ++stop;
    char part[NAME_MAX + 1];
    const std::size_t length = static_cast<std::size_t>(stop - at);
    if (length >= sizeof part) {
      error = ENAMETOOLONG;
      break;
    }
    std::memcpy(part, at, length);
    part[length] = '\0';
    int next = -1;
    error = took(openat(current, part, STEP | O_NOFOLLOW), &next);
    // A link (ELOOP, or ENOTDIR where the link itself was opened).
    if (error == ELOOP || error == ENOTDIR) error = followLink(current, part, error, walk, &next);
    close(current);
    current = next;
    at = stop;
  }
  if (error != 0) {
    if (current >= 0) close(current);
    return error;
  }
  *into = current;
  return 0;
}

// The walked folder of the bytes from name to end, opened again with flags.
int openWalked(int folder, const char* name, const char* end, int flags, int* descriptor) {
  *descriptor = -1;
  Walk walk;
  int walked = -1;
  if (const int error = walkParts(folder, name, end, &walk, &walked)) return error;
  const int error = took(openat(walked, ".", flags | O_DIRECTORY | O_CLOEXEC), descriptor);
  close(walked);
  return error;
}

}  // namespace

int readFollowedLink(int holding, const char* base, char* target, std::size_t size) {
  ssize_t length = -1;
  int error = 0;
#ifdef O_PATH
  // The link is looked at through a descriptor of its own, so that what is
  // checked is what is read even where the folder's other writers may
  // rename.
  const int link = openat(holding, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link == -1) return errno;
  struct stat status;
  struct stat folder;
  if (statOpen(link, &status) != 0 || statOpen(holding, &folder) != 0) {
    error = errno;
  } else {
    error = !S_ISLNK(status.st_mode) ? EINVAL : ruleFor(folder, status.st_uid);
  }
  if (error == 0 && (length = readlinkat(link, "", target, size)) < 0) error = errno;
  close(link);
#else
  error = refuseForeignLink(holding, base);
  if (error == 0 && (length = readlinkat(holding, base, target, size)) < 0) error = errno;
#endif
  if (error != 0) return error;
  if (static_cast<std::size_t>(length) >= size) return ENAMETOOLONG;
  if (length == 0) return ENOENT;
  target[length] = '\0';
  return 0;
}

int refuseForeignLink(int holding, const char* base) {
  struct stat link;
  if (statInFolder(holding, base, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return 0;
  struct stat owner;
  if (statOpen(holding, &owner) != 0) return errno;
  return ruleFor(owner, link.st_uid);
}

int openWalkedFolder(int folder, const char* name, int flags, int* descriptor) {
  *descriptor = -1;
  if (name[0] == '\0') return ENOENT;
  return openWalked(folder, name, name + std::strlen(name), flags, descriptor);
}

int openHoldingFolder(int folder, const char* name, int flags, const char** base, int* descriptor) {
  *descriptor = -1;
  const char* slash = std::strrchr(name, '/');
  *base = slash == nullptr ? name : slash + 1;
  if (slash == nullptr) return took(openat(folder, ".", flags | O_DIRECTORY | O_CLOEXEC), descriptor);
  // "/name" is held by the root itself.
  return openWalked(folder, name, slash == name ? name + 1 : slash, flags, descriptor);
}

int removeRegularFile(int folder, const char* name) {
  if (name[0] == '\0') return 0;
  // Only a regular file, or a link to one (the link goes, not the file it
  // names): never a device such as /dev/null, a FIFO, a socket or a folder.
  const char* base = name;
  int holding = folder;
  int opened = -1;
  if (std::strchr(name, '/') != nullptr) {
    if (const int error = openHoldingFolder(folder, name, FOLDER_ONLY, &base, &opened)) return error;
    holding = opened;
  }
  struct stat named;
  int error = 0;
  if (statInFolder(holding, base, &named) != 0) {
    error = errno;
  } else if (!S_ISREG(named.st_mode)) {
    error = S_ISDIR(named.st_mode) ? EISDIR : EPERM;
  } else if (unlinkat(holding, base, 0) != 0) {
    error = errno;
  }
  if (opened >= 0) close(opened);
  return error;
}
