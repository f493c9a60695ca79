// Names in a work folder on POSIX systems: the *at calls on the folder's
// descriptor, so that a folder's name of any length, and a folder that is
// renamed while it is in use, make no difference.
#include "work_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "glibc_floor.h"

int folderDescriptor(const WorkFolder& folder) { return folder.own ? folder.descriptor : AT_FDCWD; }

std::FILE* openInFolder(const WorkFolder& folder, const char* name, WorkFileMode mode) {
  if (name[0] == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  if (!folder.own) {
    const char* modes[] = {"re", "we", "ae", "re"};
    return std::fopen(name, modes[mode]);
  }
  const int flags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, O_RDONLY};
  const char* modes[] = {"r", "w", "a", "r"};
  const int descriptor = openat(folder.descriptor, name, flags[mode] | O_CLOEXEC | O_NOCTTY, 0666);
  if (descriptor == -1) return nullptr;
  std::FILE* file = fdopen(descriptor, modes[mode]);
  if (file == nullptr) {
    const int error = errno;
    close(descriptor);
    errno = error;
  }
  return file;
}

bool isRegularInFolder(const WorkFolder& folder, const char* name) {
  struct stat named;
  return name[0] != '\0' && statInFolder(folderDescriptor(folder), name, &named) == 0 && S_ISREG(named.st_mode);
}

int deleteInFolder(const WorkFolder& folder, const char* name) {
  if (name[0] == '\0') return 0;
  // Only a regular file, or a link to one (the link goes, not the file it
  // names): never a device such as /dev/null, a FIFO, a socket or a folder.
  struct stat named;
  if (statInFolder(folderDescriptor(folder), name, &named) != 0) return errno;
  if (!S_ISREG(named.st_mode)) return S_ISDIR(named.st_mode) ? EISDIR : EPERM;
  return unlinkat(folderDescriptor(folder), name, 0) == 0 ? 0 : errno;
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
