// The host's start of its keeper (keeper_protocol.h): its program rides in
// the library (the image below), is written into a memory file and started
// from there, or, where memory files may not be run (vm.memfd_noexec), from
// a file of the user's own beside the library, checked against the image
// before each start; with no environment and nothing of the host's but its
// end of the control socket, so that nothing on disk or in the host's
// environment decides what ends the analysers. A start that fails for want
// of descriptors, processes or memory fails its run, and the next run tries
// again; only where no keeper can run at all (no memory file and no file to
// run, or no /proc to run it through) does the host start programs itself.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "glibc_floor.h"
#include "keeper.h"
#include "keeper_link.h"
#include "keeper_protocol.h"
#include "process_posix.h"
#include "socket_messages.h"
#include "system_error.h"
#include "system_functions.h"

// The keeper's program, as the build made it.
extern "C" const unsigned char quendrixKeeperImage[];
extern "C" const unsigned char quendrixKeeperImageEnd[];
__asm__(".pushsection .rodata.quendrix_keeper,\"a\"\n"
        ".balign 16\n"
        ".globl quendrixKeeperImage\n"
        ".hidden quendrixKeeperImage\n"
        "quendrixKeeperImage:\n"
        ".incbin \"" QUENDRIX_KEEPER_IMAGE "\"\n"
        ".globl quendrixKeeperImageEnd\n"
        ".hidden quendrixKeeperImageEnd\n"
        "quendrixKeeperImageEnd:\n"
        ".popsection\n");

struct KeeperLink {
  int control;     // the control socket's host end
  int folders;     // the folder socket's host end, or -1
  pid_t process;
  int users;       // the threads that use it now
  bool gone;       // found gone: closed once its last user is done
};

namespace {

// Under starting: the keeper in use (null before the first start and
// after one has gone), the folders held, each told to every keeper that is
// started, and the notes not sent yet.
pthread_mutex_t starting = PTHREAD_MUTEX_INITIALIZER;
KeeperLink* current = nullptr;
// Keepers found gone and not reaped yet (this host's children), tried again
// at each start.
pid_t retired[16];
int retiredCount = 0;

struct Names {
  char** names = nullptr;
  int count = 0;
  int capacity = 0;
};
Names held;
// The notes to send, each a kind byte and a name in one string.
Names pending;

// Under starting: why the last start of a keeper failed, in words (the
// steps that failed, the last one's error left out), and that error; 0
// before any start failed and after one succeeded.
char failedSteps[512];
int failedError = 0;

// Under starting: notes that step of the start failed with error, after
// what earlier (a step of the same start that failed, or null) said, and
// gives the error.
int failedStart(const char* step, int error, const char* earlier = nullptr, int earlierError = 0) {
  if (error == 0) error = EIO;
  failedError = error;
  if (earlier == nullptr) {
    snprintf(failedSteps, sizeof failedSteps, "%s", step);
    return error;
  }
  char words[256];
  describeSystemError(errnoError(earlierError), words, sizeof words);
  snprintf(failedSteps, sizeof failedSteps, "%s: %s; %s", earlier, words, step);
  return error;
}

std::size_t imageSize() { return static_cast<std::size_t>(quendrixKeeperImageEnd - quendrixKeeperImage); }

bool addName(Names* names, char* name) {
  if (names->count == names->capacity) {
    const int capacity = names->capacity == 0 ? 8 : names->capacity * 2;
    void* grown = realloc(names->names, static_cast<std::size_t>(capacity) * sizeof(char*));
    if (grown == nullptr) return false;
    names->names = static_cast<char**>(grown);
    names->capacity = capacity;
  }
  names->names[names->count++] = name;
  return true;
}

// Removes the name at, keeping the order of the rest.
void removeName(Names* names, int at) {
  free(names->names[at]);
  memmove(names->names + at, names->names + at + 1, static_cast<std::size_t>(names->count - at - 1) * sizeof(char*));
  --names->count;
}

// Queues a note; forgetting a folder whose note to hold it is not sent yet
// takes both back. 0, or ENOMEM.
int queueNote(char kind, const char* name) {
  if (kind == KEEPER_FOLDER_FORGET) {
    for (int i = pending.count - 1; i >= 0; --i) {
      if (pending.names[i][0] == KEEPER_FOLDER_ADD && strcmp(pending.names[i] + 1, name) == 0) {
        removeName(&pending, i);
        return 0;
      }
    }
  }
  const std::size_t length = strlen(name);
  char* note = static_cast<char*>(malloc(length + 2));
  if (note == nullptr) return ENOMEM;
  note[0] = kind;
  memcpy(note + 1, name, length + 1);
  if (!addName(&pending, note)) {
    free(note);
    return ENOMEM;
  }
  return 0;
}

// Under starting: sends the queued notes that the folder socket takes now.
void flushNotesLocked() {
  if (current == nullptr || current->folders < 0) return;
  int sent = 0;
  while (sent < pending.count) {
    const char* note = pending.names[sent];
    const ssize_t done = send(current->folders, note, strlen(note), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) break;  // full: the rest waits for the next call
    ++sent;
  }
  if (sent == 0) return;
  for (int i = 0; i < sent; ++i) free(pending.names[i]);
  memmove(pending.names, pending.names + sent, static_cast<std::size_t>(pending.count - sent) * sizeof(char*));
  pending.count -= sent;
}

// A memory file holding the keeper's program, close-on-exec, that may be
// run (MFD_EXEC, where the kernel knows it): the file, or -errno.
int memoryImage() {
#ifdef SYS_memfd_create
  constexpr unsigned int CLOSE_ON_EXEC = 1;  // MFD_CLOEXEC
  constexpr unsigned int RUNNABLE = 0x10;    // MFD_EXEC (Linux 6.3)
  int file = static_cast<int>(syscall(SYS_memfd_create, "quendrix-keeper", CLOSE_ON_EXEC | RUNNABLE));
  if (file < 0 && errno == EINVAL) file = static_cast<int>(syscall(SYS_memfd_create, "quendrix-keeper", CLOSE_ON_EXEC));
  if (file < 0) return -errno;
  const unsigned char* at = quendrixKeeperImage;
  while (at < quendrixKeeperImageEnd) {
    const ssize_t written = write(file, at, static_cast<std::size_t>(quendrixKeeperImageEnd - at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      close(file);
      return -error;
    }
    at += written;
  }
  return file;
#else
  return -ENOSYS;
#endif
}

// Whether file (open) is the user's own, written by nobody else, and holds
// the image, byte for byte.
bool holdsImage(int file) {
  struct stat status;
  if (statOpen(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_mode & S_IXUSR) == 0 ||
      static_cast<std::size_t>(status.st_size) != imageSize()) {
    return false;
  }
  unsigned char part[8192];
  std::size_t at = 0;
  while (at < imageSize()) {
    const ssize_t got = pread(file, part, sizeof part, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || memcmp(part, quendrixKeeperImage + at, static_cast<std::size_t>(got)) != 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// The name of the image's file: its size and a hash of its bytes, so that
// libraries of other builds beside each other keep files of their own.
void imageFileName(char* name, std::size_t capacity) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char* at = quendrixKeeperImage; at < quendrixKeeperImageEnd; ++at) {
    hash = (hash ^ *at) * 1099511628211ULL;
  }
  snprintf(name, capacity, "quendrix-keeper-%zx-%016llx", imageSize(), static_cast<unsigned long long>(hash));
}

// The keeper's program in a file beside the library, as the loader keeps
// the library itself: in a folder of the user's own that nobody else may
// write, written whole under a name of its own and moved into place, and
// checked against the image (owner, mode, bytes) once open. The file, open
// and close-on-exec, or -errno with *step the step that failed, in words.
int fileImage(const char** step) {
  *step = "the library's own file, to find its folder";
  Dl_info found{};
  if (dladdr(reinterpret_cast<void*>(&acquireKeeper), &found) == 0 || found.dli_fname == nullptr) return -ENOENT;
  const char* slash = strrchr(found.dli_fname, '/');
  if (slash == nullptr) return -ENOENT;
  char folderName[4096];
  const std::size_t length = static_cast<std::size_t>(slash - found.dli_fname);
  if (length + 1 > sizeof folderName) return -ENAMETOOLONG;
  memcpy(folderName, found.dli_fname, length);
  folderName[length] = '\0';
  *step = "the library's folder, for the file of its program beside the library";
  const int folder = open(length == 0 ? "/" : folderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return -errno;
  struct stat status;
  if (statOpen(folder, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    *step = "a file of its program beside the library, whose folder is another user's or one that others may write";
    return -EACCES;
  }
  *step = "the file of its program beside the library";
  char name[96];
  imageFileName(name, sizeof name);
  int file = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file >= 0 && holdsImage(file)) {
    close(folder);
    return file;
  }
  if (file >= 0) close(file);
  char fresh[128];
  snprintf(fresh, sizeof fresh, ".%s-%ld.tmp", name, static_cast<long>(getpid()));
  unlinkat(folder, fresh, 0);
  const int writing = openat(folder, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  int error = writing < 0 ? errno : 0;
  for (const unsigned char* at = quendrixKeeperImage; error == 0 && at < quendrixKeeperImageEnd;) {
    const ssize_t written = write(writing, at, static_cast<std::size_t>(quendrixKeeperImageEnd - at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) error = written < 0 ? errno : EIO;
    if (written > 0) at += written;
  }
  if (error == 0 && fchmod(writing, 0500) != 0) error = errno;
  if (writing >= 0 && close(writing) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(folder, fresh, folder, name) != 0) error = errno;
  if (error != 0) unlinkat(folder, fresh, 0);
  file = error == 0 ? openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (error == 0 && file < 0) error = errno;
  close(folder);
  if (error == 0 && !holdsImage(file)) error = EACCES;
  if (error != 0) {
    if (file >= 0) close(file);
    return -error;
  }
  return file;
}

// Whether an error of the keeper's start is one that may pass (the
// system's descriptors, processes or memory exhausted for now): the run
// fails, and the next one tries again.
bool passing(int error) {
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM || error == EINTR ||
         error == ENOBUFS;
}

// Starts a keeper from image: 0 with *started and the control socket's
// host end in *control, or the error.
// *step the step that failed, in words.
int startFrom(int image, pid_t* started, int* control, bool fromMemory, const char** step) {
  int pair[2];
  *step = "its control socket";
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const int error = spawnKeeper(image, pair[1], started);
  if (error != 0) *step = fromMemory ? "its start from the memory file" : "its start from the file beside the library";
  close(pair[1]);
  if (error != 0) {
    close(pair[0]);
    return error;
  }
  *control = pair[0];
  return 0;
}

// Under starting: reaps the keepers found gone that have ended since.
void reapRetired() {
  for (int i = retiredCount - 1; i >= 0; --i) {
    if (waitpid(retired[i], nullptr, WNOHANG) != 0) retired[i] = retired[--retiredCount];
  }
}

// Under starting: starts a keeper and makes it current: 0, the error of a
// start that may pass, or ENOSYS where no keeper can run here; each failure
// noted (failedStart) with the steps that failed.
int startKeeperLocked() {
  pid_t started = 0;
  int control = -1;
  const char* step = "a memory file for its program";
  int image = memoryImage();
  int error = image < 0 ? -image : startFrom(image, &started, &control, true, &step);
  if (image >= 0) close(image);
  if (error != 0 && !passing(error)) {
    // A memory file that may not be run (vm.memfd_noexec), or none: the
    // file beside the library.
    const char* memoryStep = step;
    const int memoryError = error;
    image = fileImage(&step);
    error = image < 0 ? -image : startFrom(image, &started, &control, false, &step);
    if (image >= 0) close(image);
    if (error != 0) failedStart(step, error, memoryStep, memoryError);
  } else if (error != 0) {
    failedStart(step, error);
  }
  if (error != 0) return passing(error) ? error : ENOSYS;
  failedError = 0;
  auto* link = static_cast<KeeperLink*>(calloc(1, sizeof(KeeperLink)));
  int pair[2] = {-1, -1};
  if (link == nullptr || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = link == nullptr ? ENOMEM : errno;
    // Its end of the control socket closed, it ends by itself.
    close(control);
    waitpid(started, nullptr, WNOHANG);
    free(link);
    return error;
  }
  // The folder socket's keeper end goes first of all: the control socket is
  // new and empty, and takes it at once.
  const char word = KEEPER_FOLDERS;
  if (sendWithDescriptors(control, &word, 1, &pair[1], 1, MSG_DONTWAIT) != 1) {
    close(pair[0]);
    pair[0] = -1;
  }
  close(pair[1]);
  link->control = control;
  link->folders = pair[0];
  link->process = started;
  current = link;
  // Every folder held, told anew; the notes for the keeper that went are done with.
  for (int i = 0; i < pending.count; ++i) free(pending.names[i]);
  pending.count = 0;
  for (int i = 0; i < held.count; ++i) queueNote(KEEPER_FOLDER_ADD, held.names[i]);
  flushNotesLocked();
  return 0;
}

void closeLink(KeeperLink* link) {
  close(link->control);
  if (link->folders >= 0) close(link->folders);
  free(link);
}

}  // namespace

int acquireKeeper(KeeperLink** link) {
  *link = nullptr;
  if (!systemFunctions().keeper) return 0;
  pthread_mutex_lock(&starting);
  if (retiredCount > 0) reapRetired();
  int error = current == nullptr ? startKeeperLocked() : 0;
  if (error == 0 && pending.count > 0) flushNotesLocked();
  if (error == 0) {
    ++current->users;
    *link = current;
  }
  pthread_mutex_unlock(&starting);
  return error == ENOSYS ? 0 : error;
}

void releaseKeeper(KeeperLink* link) {
  pthread_mutex_lock(&starting);
  const bool last = --link->users == 0 && link->gone;
  pthread_mutex_unlock(&starting);
  if (last) closeLink(link);
}

void retireKeeper(KeeperLink* link) {
  pthread_mutex_lock(&starting);
  if (!link->gone) {
    link->gone = true;
    if (current == link) current = nullptr;
    // It is this host's child: reaped, once it has ended.
    if (waitpid(link->process, nullptr, WNOHANG) == 0 && retiredCount < 16) retired[retiredCount++] = link->process;
  }
  pthread_mutex_unlock(&starting);
}

int keeperControl(const KeeperLink* link) { return link->control; }

bool keeperInUse(int* error) {
  KeeperLink* link = nullptr;
  const int failed = acquireKeeper(&link);
  if (error != nullptr) *error = failed;
  if (link == nullptr) return false;
  releaseKeeper(link);
  return true;
}

int keeperAbsence(char* step, std::size_t capacity) {
  snprintf(step, capacity, "none");
  if (!systemFunctions().keeper) {
    snprintf(step, capacity, "turned off");
    return ENOSYS;
  }
  // A start that failed for now is tried again by the next run, which it
  // fails: the keeper is not absent.
  int failed = 0;
  if (keeperInUse(&failed) || failed != 0) return 0;
  pthread_mutex_lock(&starting);
  const int error = current == nullptr ? failedError : 0;
  if (error != 0) snprintf(step, capacity, "%s", failedSteps);
  pthread_mutex_unlock(&starting);
  return error != 0 ? error : ENOSYS;
}

int holdFolderAtHostEnd(const char* folder, bool hold) {
  if (strlen(folder) > static_cast<std::size_t>(KEEPER_MAX_FOLDER_NAME)) return ENAMETOOLONG;
  // A keeper that cannot start for now is told of the folder when one does.
  KeeperLink* link = nullptr;
  if (acquireKeeper(&link) == 0 && link == nullptr) return ENOSYS;
  if (link != nullptr) releaseKeeper(link);
  pthread_mutex_lock(&starting);
  int error = 0;
  if (hold) {
    char* copy = strdup(folder);
    if (copy == nullptr || !addName(&held, copy)) {
      free(copy);
      error = ENOMEM;
    }
  } else {
    for (int i = 0; i < held.count; ++i) {
      if (strcmp(held.names[i], folder) != 0) continue;
      removeName(&held, i);
      break;
    }
  }
  // Queued, and sent as far as the keeper takes it now: never waited for.
  if (error == 0) error = queueNote(hold ? KEEPER_FOLDER_ADD : KEEPER_FOLDER_FORGET, folder);
  if (error == 0) flushNotesLocked();
  pthread_mutex_unlock(&starting);
  return error;
}
