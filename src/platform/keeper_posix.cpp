// The host's side of the keeper: its program rides in the library (the
// image below), is written once into a memory file and started from there,
// with no environment and nothing of the host's but its end of the control
// socket, so that nothing on disk or in the host's environment decides what
// ends the analysers.
#include "keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "keeper_protocol.h"
#include "process_posix.h"
#include "system_functions.h"

extern char** environ;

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

namespace {

// The control socket's host end: -1 before the keeper is started, -2 where
// it cannot be.
std::atomic<int> control{-1};
pid_t keeperProcess = 0;
pthread_mutex_t starting = PTHREAD_MUTEX_INITIALIZER;

// Why the last start of the keeper failed: the step, and the error.
std::atomic<const char*> failedStep{nullptr};
std::atomic<int> failedError{0};

// Notes why the start failed, and gives -2.
int failedStart(const char* step, int error) {
  failedError.store(error != 0 ? error : EIO, std::memory_order_relaxed);
  failedStep.store(step, std::memory_order_release);
  return -2;
}

// Under starting: the folder socket's host end (-1 without a keeper), and
// the folders held, each told to every keeper that is started.
int folderSocket = -1;
struct HeldFolders {
  char** names = nullptr;
  int count = 0;
  int capacity = 0;
} held;

long long nowInMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until descriptor is ready for events or deadline passes: 0, or
// ETIMEDOUT, or the error of the poll.
int waitReady(int descriptor, short events, long long deadline) {
  for (;;) {
    const long long left = deadline - nowInMilliseconds();
    if (left <= 0) return ETIMEDOUT;
    pollfd ready{descriptor, events, 0};
    const int got = poll(&ready, 1, static_cast<int>(left));
    if (got > 0) return 0;
    if (got < 0 && errno != EINTR) return errno;
  }
}

// A memory file holding the keeper's program, close-on-exec: -1 where the
// system has none (Linux before 3.17).
int keeperImageFile() {
#ifdef SYS_memfd_create
  const int file = static_cast<int>(syscall(SYS_memfd_create, "quendrix-keeper", 1 /* MFD_CLOEXEC */));
  if (file < 0) return -1;
  const unsigned char* at = quendrixKeeperImage;
  while (at < quendrixKeeperImageEnd) {
    const ssize_t written = write(file, at, static_cast<std::size_t>(quendrixKeeperImageEnd - at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      close(file);
      return -1;
    }
    at += written;
  }
  return file;
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Sends one note of a folder on the folder socket: 0, or the error (a
// keeper that takes nothing for KEEPER_ANSWER_LIMIT fails it).
int sendFolderNote(char kind, const char* name) {
  if (folderSocket < 0) return ENOSYS;
  char note[KEEPER_MAX_FOLDER_NAME + 2];
  const std::size_t length = strlen(name);
  if (length > static_cast<std::size_t>(KEEPER_MAX_FOLDER_NAME)) return ENAMETOOLONG;
  note[0] = kind;
  memcpy(note + 1, name, length);
  const long long deadline = nowInMilliseconds() + KEEPER_ANSWER_LIMIT;
  for (;;) {
    if (send(folderSocket, note, length + 1, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(length + 1)) {
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const int waited = waitReady(folderSocket, POLLOUT, deadline);
    if (waited != 0) return waited;
  }
}

// Sends one control byte with a descriptor, without waiting: sendmsg's
// result (1 once sent), errno set where it failed.
ssize_t sendWithDescriptor(int socket, char word, int descriptor) {
  iovec part{&word, 1};
  char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Hands a new keeper its end of the folder socket and the folders held.
void tellFolders(int controlEnd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const ssize_t sent = sendWithDescriptor(controlEnd, KEEPER_FOLDERS, pair[1]);
  close(pair[1]);
  if (sent != 1) {
    close(pair[0]);
    return;
  }
  folderSocket = pair[0];
  for (int i = 0; i < held.count; ++i) sendFolderNote(KEEPER_FOLDER_ADD, held.names[i]);
}

// Starts the keeper: the control socket's host end, or -2.
int startKeeper() {
  const int image = keeperImageFile();
  if (image < 0) return failedStart("a memory file for its program", errno);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    close(image);
    return failedStart("its control socket", error);
  }
  pid_t started = 0;
  const int error = spawnKeeper(image, pair[1], &started);
  close(pair[1]);
  close(image);
  if (error != 0) {
    close(pair[0]);
    return failedStart("its start from the memory file", error);
  }
  keeperProcess = started;
  tellFolders(pair[0]);
  return pair[0];
}

// The control socket, the keeper started if need be (anew when gone is the
// one that was found gone): -1 where there is none.
int keeperControl(int gone = -1) {
  int now = control.load(std::memory_order_acquire);
  if (now >= 0 && now != gone) return now;
  if (now == -2) return -1;
  pthread_mutex_lock(&starting);
  now = control.load(std::memory_order_relaxed);
  if (now == -1 || (now >= 0 && now == gone)) {
    if (now >= 0) {
      close(now);
      if (folderSocket >= 0) close(folderSocket);
      folderSocket = -1;
      // The keeper that went is this host's child: reaped, if it has ended.
      if (keeperProcess > 0) waitpid(keeperProcess, nullptr, WNOHANG);
    }
    now = startKeeper();
    control.store(now, std::memory_order_release);
  }
  pthread_mutex_unlock(&starting);
  return now >= 0 ? now : -1;
}

// Sends the run's channel to the keeper, the keeper started anew once if it
// has gone: 0, or the error.
int sendChannel(int channel, long long deadline) {
  int sent = keeperControl();
  for (int tries = 0; sent >= 0 && tries < 2; ++tries) {
    for (;;) {
      if (sendWithDescriptor(sent, KEEPER_RUN, channel) == 1) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int waited = waitReady(sent, POLLOUT, deadline);
        if (waited != 0) return waited;
        continue;
      }
      break;
    }
    if (errno != EPIPE && errno != ECONNRESET && errno != ECONNREFUSED && errno != ENOTCONN) return errno;
    sent = keeperControl(sent);
  }
  return ENOSYS;
}

// The request's strings, one after another, each with its zero.
class RequestBytes {
 public:
  RequestBytes() = default;
  ~RequestBytes() { free(bytes_); }
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;
  // Appends each string of a list (a null after the last): their count.
  std::uint32_t addAll(char* const* strings) {
    std::uint32_t count = 0;
    for (; strings != nullptr && strings[count] != nullptr; ++count) add(strings[count]);
    return count;
  }
  void add(const char* string) {
    const std::size_t length = strlen(string) + 1;
    if (failed_) return;
    if (length_ + length > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
      while (capacity < length_ + length) capacity *= 2;
      void* grown = realloc(bytes_, capacity);
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      bytes_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    memcpy(bytes_ + length_, string, length);
    length_ += length;
  }
  bool failed() const { return failed_; }
  const char* bytes() const { return bytes_; }
  std::size_t length() const { return length_; }
  // How many of the bytes are on their way already.
  std::size_t sent() const { return sent_; }
  void markSent(std::size_t count) { sent_ += count; }

 private:
  char* bytes_ = nullptr;
  std::size_t length_ = 0;
  std::size_t sent_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

// A descriptor of the host's to hand on as the program's standard one: the
// host's own, or, where the host has it closed, a fresh /dev/null (*opened).
int standardOf(int standard, bool* opened) {
  *opened = false;
  if (fcntl(standard, F_GETFD) != -1) return standard;
  const int null = open("/dev/null", (standard == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  *opened = null >= 0;
  return null;
}

// Sends length bytes in full before deadline: 0, or the error.
int sendAll(int channel, const char* bytes, std::size_t length, long long deadline) {
  while (length > 0) {
    const ssize_t sent = send(channel, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int waited = waitReady(channel, POLLOUT, deadline);
      if (waited != 0) return waited;
      continue;
    }
    return sent < 0 ? errno : EPIPE;
  }
  return 0;
}

// Reads one answer in full before deadline (-1: no deadline): 0, or the error
// (EPIPE when the run's keeper is gone).
int readAnswer(int channel, KeeperAnswer* answer, long long deadline) {
  char* at = reinterpret_cast<char*>(answer);
  std::size_t left = sizeof *answer;
  while (left > 0) {
    if (deadline >= 0) {
      const int waited = waitReady(channel, POLLIN, deadline);
      if (waited != 0) return waited;
    }
    const ssize_t got = recv(channel, at, left, 0);
    if (got > 0) {
      at += got;
      left -= static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 ? EPIPE : errno;
  }
  return 0;
}

// Sends the request with its descriptors on the run's channel, and as many
// of its strings (in strings) as the channel takes without waiting: 0, or
// the error.
int sendRequest(int channel, const KeptStart& start, RequestBytes* rest) {
  RequestBytes& strings = *rest;
  KeeperRequest request{};
  request.mark = KEEPER_REQUEST_MARK;
  request.group = start.ownGroup ? 0 : static_cast<std::int32_t>(getpgrp());
  request.words = strings.addAll(start.words);
  request.environment = strings.addAll(start.environment);
  std::uint32_t flags = 0;
  if (start.ownGroup) flags |= KEEP_OWN_GROUP;
  if (start.endLeftovers) flags |= KEEP_END_LEFTOVERS;
  if (const char* path = getenv("PATH")) {
    flags |= KEEP_HAS_PATH;
    strings.add(path);
  }
  if (start.console != nullptr && start.console->outputTo != nullptr) {
    flags |= KEEP_OUTPUT_TO | (start.console->outputAppends ? KEEP_OUTPUT_APPENDS : 0);
    strings.add(start.console->outputTo);
  }
  if (start.console != nullptr && start.console->errorTo != nullptr) {
    flags |= KEEP_ERROR_TO | (start.console->errorAppends ? KEEP_ERROR_APPENDS : 0);
    strings.add(start.console->errorTo);
  }
  request.ownFiles = 0;
  for (int i = 0; start.ownFiles != nullptr && i < 3; ++i) {
    if (start.ownFiles[i] == nullptr || start.ownFiles[i][0] == '\0') continue;
    strings.add(start.ownFiles[i]);
    ++request.ownFiles;
  }
  if (request.ownFiles > 0) flags |= KEEP_OWN_FILES;
  if (strings.failed()) return ENOMEM;
  int descriptors[KEEPER_MAX_DESCRIPTORS];
  bool opened[3] = {};
  int count = 0;
  for (int standard = 0; standard < 3; ++standard) {
    std::FILE* given = start.streams != nullptr ? start.streams[standard] : nullptr;
    descriptors[count++] = given != nullptr ? fileno(given) : standardOf(standard, &opened[standard]);
  }
  // Without a folder of its own the analyser starts in the host's current
  // folder as it is now, not as it was when the keeper started.
  int current = -1;
  if (start.folder < 0) current = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int folder = start.folder >= 0 ? start.folder : current;
  if (folder >= 0) {
    flags |= KEEP_FOLDER;
    descriptors[count++] = folder;
  }
  if (start.inherited >= 0) {
    flags |= KEEP_INHERITED;
    descriptors[count++] = start.inherited;
  }
  request.flags = flags;
  request.bytes = static_cast<std::uint32_t>(strings.length());
  int error = 0;
  for (int i = 0; i < 3; ++i) {
    if (descriptors[i] < 0) error = EBADF;
  }
  if (error == 0) {
    iovec part{&request, sizeof request};
    char space[CMSG_SPACE(sizeof(int) * KEEPER_MAX_DESCRIPTORS)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(header), descriptors, sizeof(int) * count);
    // The request is small and the channel new: it goes whole at once.
    ssize_t sent;
    do {
      sent = sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) error = sent < 0 ? errno : EPIPE;
  }
  for (int i = 0; i < 3; ++i) {
    if (opened[i]) close(descriptors[i]);
  }
  if (current >= 0) close(current);
  if (error != 0) return error;
  while (strings.sent() < strings.length()) {
    const ssize_t sent = send(channel, strings.bytes() + strings.sent(), strings.length() - strings.sent(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      strings.markSent(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return sent < 0 ? errno : EPIPE;
  }
  return 0;
}

}  // namespace

int holdFolderAtHostEnd(const char* folder, bool hold) {
  if (!keeperInUse()) return ENOSYS;
  pthread_mutex_lock(&starting);
  int error = 0;
  if (hold) {
    if (held.count == held.capacity) {
      const int capacity = held.capacity == 0 ? 8 : held.capacity * 2;
      void* grown = realloc(held.names, static_cast<std::size_t>(capacity) * sizeof(char*));
      if (grown != nullptr) {
        held.names = static_cast<char**>(grown);
        held.capacity = capacity;
      }
    }
    char* copy = held.count < held.capacity ? strdup(folder) : nullptr;
    if (copy == nullptr) error = ENOMEM;
    if (copy != nullptr) held.names[held.count++] = copy;
  } else {
    for (int i = 0; i < held.count; ++i) {
      if (strcmp(held.names[i], folder) != 0) continue;
      free(held.names[i]);
      held.names[i] = held.names[--held.count];
      break;
    }
  }
  if (error == 0) error = sendFolderNote(hold ? KEEPER_FOLDER_ADD : KEEPER_FOLDER_FORGET, folder);
  pthread_mutex_unlock(&starting);
  return error;
}

bool keeperInUse() {
  if (!systemFunctions().keeper) return false;
  return keeperControl() >= 0;
}

int keeperAbsence(const char** step) {
  *step = "none";
  if (!systemFunctions().keeper) {
    *step = "turned off";
    return ENOSYS;
  }
  if (keeperInUse()) return 0;
  const char* failed = failedStep.load(std::memory_order_acquire);
  if (failed == nullptr) return ENOSYS;
  *step = failed;
  return failedError.load(std::memory_order_relaxed);
}

int startKept(const KeptStart& start, pid_t* child, int* channel) {
  *child = 0;
  *channel = -1;
  const long long deadline = nowInMilliseconds() + KEEPER_ANSWER_LIMIT;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  // The request waits in the channel for the run keeper that takes it, so
  // that it finds the whole of it at once.
  RequestBytes rest;
  int error = sendRequest(pair[0], start, &rest);
  if (error == 0) error = sendChannel(pair[1], deadline);
  close(pair[1]);
  if (error == 0) error = sendAll(pair[0], rest.bytes() + rest.sent(), rest.length() - rest.sent(), deadline);
  KeeperAnswer answer{};
  if (error == 0) error = readAnswer(pair[0], &answer, deadline);
  if (error == 0 && answer.kind != KEEPER_STARTED) error = EPROTO;
  if (error == 0) error = answer.error;
  // A run's keeper that never answers in time finds its channel closed, and
  // ends what it started.
  if (error != 0) {
    close(pair[0]);
    return error;
  }
  *child = static_cast<pid_t>(answer.pid);
  *channel = pair[0];
  return 0;
}

void endKept(int channel) {
  const char word = KEEPER_END_NOW;
  while (send(channel, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == -1 && errno == EINTR) {
  }
}

bool keptEnded(int channel) {
  pollfd ready{channel, POLLIN, 0};
  int got;
  do {
    got = poll(&ready, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got != 0;
}

int finishKept(int channel, ProcessEnd* end) {
  KeeperAnswer answer{};
  const int error = readAnswer(channel, &answer, -1);
  close(channel);
  // A run's keeper that went without a word (killed) leaves no status.
  if (error == 0 && answer.kind == KEEPER_ENDED && answer.statusKnown != 0) {
    const int status = answer.status;
    end->statusKnown = true;
    end->status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    end->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return error == EPIPE ? 0 : error;
}
