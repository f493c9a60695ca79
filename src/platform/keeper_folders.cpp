// The keeper's removals (see keeper_protocol.h): the run's own files, and
// the folders that the host named, when the host is gone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "folder_walk.h"
#include "glibc_floor.h"
#include "keeper_parts.h"

// Removes the run's own files (in folder, or the current folder with -1)
// as the host's normal end does: folder by folder, never through a link
// that the rule of folder_walk.h refuses, and a regular file only.
void removeOwnFiles(const Run& run, int folder) {
  for (int i = 0; run.ownFiles != nullptr && run.ownFiles[i] != nullptr; ++i) {
    removeRegularFile(folder >= 0 ? folder : AT_FDCWD, run.ownFiles[i]);
  }
}

void addFolder(Folders* folders, const char* name) {
  if (folders->count == folders->capacity) {
    const int capacity = folders->capacity == 0 ? 8 : folders->capacity * 2;
    void* grown = realloc(folders->names, capacity * sizeof(char*));
    if (grown == nullptr) return;
    folders->names = static_cast<char**>(grown);
    folders->capacity = capacity;
  }
  char* copy = strdup(name);
  if (copy != nullptr) folders->names[folders->count++] = copy;
}

void forgetFolder(Folders* folders, const char* name) {
  for (int i = 0; i < folders->count; ++i) {
    if (strcmp(folders->names[i], name) != 0) continue;
    free(folders->names[i]);
    folders->names[i] = folders->names[--folders->count];
    return;
  }
}

// Removes what folder (open) holds, never following a link: a folder inside
// is opened without following and emptied first, and one that may not be
// read or entered is made so for its owner first.
void emptyFolder(int folder, int depth) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return;
  }
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (unlinkat(folder, name, 0) == 0) continue;
    if (depth > 64) continue;
    struct stat status;
    if (statInFolder(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    fchmodat(folder, name, 0700, 0);
    const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    emptyFolder(inner, depth + 1);
    unlinkat(folder, name, AT_REMOVEDIR);
  }
  closedir(listing);
}

// A folder of another owner by that name now is not the host's. The
// folders on its way are walked under the rule of folder_walk.h, and the
// folder itself is never a link.
void removeFolder(const char* name) {
  const char* base = nullptr;
  int holding = -1;
  if (openHoldingFolder(AT_FDCWD, name, FOLDER_ONLY, &base, &holding) != 0) return;
  const int folder = openat(holding, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (folder >= 0 && statOpen(folder, &status) == 0 && status.st_uid == geteuid()) {
    emptyFolder(folder, 0);
    unlinkat(holding, base, AT_REMOVEDIR);
  } else if (folder >= 0) {
    close(folder);
  }
  close(holding);
}

// Reads the folder notes that have come (each message a byte and a name);
// at the socket's end, closes it.
void readFolderNotes(int* socket, Folders* folders) {
  while (*socket >= 0) {
    char note[KEEPER_MAX_FOLDER_NAME + 3];
    const ssize_t got = recv(*socket, note, sizeof note - 1, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) {
      close(*socket);
      *socket = -1;
      return;
    }
    note[got] = '\0';
    if (note[0] == KEEPER_FOLDER_ADD) addFolder(folders, note + 1);
    if (note[0] == KEEPER_FOLDER_FORGET) forgetFolder(folders, note + 1);
  }
}

