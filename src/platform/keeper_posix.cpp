// The host's side of the runs through the keeper (keeper_protocol.h): each
// start hands the keeper a channel with the request, waits for the answer
// (KEEPER_ANSWER_LIMIT at most, and no longer than the run's stop), and the
// run's end is its channel's word. An end that the host asks for is waited
// for KEEPER_END_GRACE at most: a keeper that is stopped then does not hold
// the run, which is given up, and ended by the keeper once it runs again.
#include "keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "keeper_link.h"
#include "keeper_protocol.h"
#include "socket_messages.h"

namespace {

// The channels whose end was asked for, with the time each is given up;
// an entry goes only in finishKept, before its channel is closed, so that
// no number in here is ever another descriptor's.
struct AskedEnd {
  int channel;
  long long giveUpAt;
  bool givenUp;
};
pthread_mutex_t askedLock = PTHREAD_MUTEX_INITIALIZER;
AskedEnd* asked = nullptr;
int askedCount = 0;
int askedCapacity = 0;
// Readable once an end is asked, for the one waiter of many runs: made
// under askedLock at the first need.
int askedSignal = -1;

// Under askedLock.
void makeAskedSignal() {
  if (askedSignal < 0) askedSignal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Under askedLock: the entry of channel, or null.
AskedEnd* askedOf(int channel) {
  for (int i = 0; i < askedCount; ++i) {
    if (asked[i].channel == channel) return &asked[i];
  }
  return nullptr;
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

// Waits for the keeper to take or answer a start (events on descriptor)
// until deadline, asking stop every STOP_CHECK_MILLISECONDS: 0 once ready,
// ETIMEDOUT at the deadline, ECANCELED when stop ended the wait, or the
// poll's error.
int awaitKeeper(int descriptor, short events, long long deadline, const KeptStop& stop) {
  for (;;) {
    long long until = deadline;
    if (stop.deadline >= 0 && stop.deadline < until) until = stop.deadline;
    if (stop.wanted != nullptr) {
      const long long slice = monotonicMilliseconds() + STOP_CHECK_MILLISECONDS;
      if (slice < until) until = slice;
    }
    const int waited = awaitReady(descriptor, events, until);
    if (waited != ETIMEDOUT) return waited;
    if (stop.wanted != nullptr && stop.wanted(stop.context)) return ECANCELED;
    const long long now = monotonicMilliseconds();
    if (stop.deadline >= 0 && now >= stop.deadline) return ECANCELED;
    if (now >= deadline) return ETIMEDOUT;
  }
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
      const int waited = awaitReady(channel, POLLOUT, deadline);
      if (waited != 0) return waited;
      continue;
    }
    return sent < 0 ? errno : EPIPE;
  }
  return 0;
}

// Reads one answer in full, each part before deadline: 0, or the error
// (EPIPE where the channel ended first, ETIMEDOUT at the deadline).
int readAnswer(int channel, KeeperAnswer* answer, long long deadline) {
  return receiveFully(channel, answer, sizeof *answer, deadline);
}

// Sends the run's channel to the keeper, a keeper that has gone started
// anew once: 0, or the error (ECANCELED where stop ended the wait).
int sendChannel(int channel, long long deadline, const KeptStop& stop) {
  const char word = KEEPER_RUN;
  for (int tries = 0; tries < 2; ++tries) {
    KeeperLink* link = nullptr;
    const int error = acquireKeeper(&link);
    if (link == nullptr) return error != 0 ? error : ENOSYS;
    int sent = 0;
    for (;;) {
      if (sendWithDescriptors(keeperControl(link), &word, 1, &channel, 1, MSG_DONTWAIT) == 1) break;
      sent = errno;
      if (sent != EAGAIN && sent != EWOULDBLOCK) break;
      sent = awaitKeeper(keeperControl(link), POLLOUT, deadline, stop);
      if (sent != 0) break;
    }
    const bool gone = sent == EPIPE || sent == ECONNRESET || sent == ECONNREFUSED || sent == ENOTCONN;
    if (gone) retireKeeper(link);
    releaseKeeper(link);
    if (!gone) return sent == ETIMEDOUT ? KEEPER_NO_ANSWER : sent;
  }
  return KEEPER_GONE;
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
  // The host's own standard descriptors go as they are; only where one of
  // them is closed (the send refuses it) is each looked at (below).
  for (int standard = 0; standard < 3; ++standard) {
    std::FILE* given = start.streams != nullptr ? start.streams[standard] : nullptr;
    descriptors[count++] = given != nullptr ? fileno(given) : standard;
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
    // The request is small and the channel new: it goes whole at once.
    ssize_t sent = sendWithDescriptors(channel, &request, sizeof request, descriptors, count, 0);
    if (sent < 0 && errno == EBADF) {
      for (int standard = 0; standard < 3; ++standard) {
        const bool given = start.streams != nullptr && start.streams[standard] != nullptr;
        if (!given) descriptors[standard] = standardOf(standard, &opened[standard]);
      }
      for (int i = 0; i < 3; ++i) {
        if (descriptors[i] < 0) errno = EBADF;
      }
      const bool all = descriptors[0] >= 0 && descriptors[1] >= 0 && descriptors[2] >= 0;
      if (all) sent = sendWithDescriptors(channel, &request, sizeof request, descriptors, count, 0);
    }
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

int startKept(const KeptStart& start, pid_t* child, int* channel) {
  *child = 0;
  *channel = -1;
  const long long deadline = monotonicMilliseconds() + KEEPER_ANSWER_LIMIT;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  // The request waits in the channel for the keeper, so that it finds the
  // whole of it at once.
  RequestBytes rest;
  int error = sendRequest(pair[0], start, &rest);
  if (error == 0) error = sendChannel(pair[1], deadline, start.stop);
  close(pair[1]);
  if (error == 0) error = sendAll(pair[0], rest.bytes() + rest.sent(), rest.length() - rest.sent(), deadline);
  const bool requested = error == 0;
  if (error == 0) error = awaitKeeper(pair[0], POLLIN, deadline, start.stop);
  KeeperAnswer answer{};
  if (error == 0) error = readAnswer(pair[0], &answer, deadline);
  if (error == 0 && answer.kind != KEEPER_STARTED) error = EPROTO;
  if (error == 0) error = answer.error;
  if (error != 0) {
    // A keeper that answers later ends what it started: the word says so,
    // before the channel's end (which would say that the host is gone).
    if (requested) endKept(pair[0]);
    pthread_mutex_lock(&askedLock);
    if (AskedEnd* entry = askedOf(pair[0])) *entry = asked[--askedCount];
    pthread_mutex_unlock(&askedLock);
    close(pair[0]);
    if (error == ECANCELED) return 0;
    if (error == ETIMEDOUT) return KEEPER_NO_ANSWER;
    return error == EPIPE ? KEEPER_GONE : error;
  }
  *child = static_cast<pid_t>(answer.pid);
  *channel = pair[0];
  return 0;
}

void endKept(int channel) {
  const char word = KEEPER_END_NOW;
  while (send(channel, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == -1 && errno == EINTR) {
  }
  pthread_mutex_lock(&askedLock);
  makeAskedSignal();
  const int signal = askedSignal;
  bool added = askedOf(channel) != nullptr;
  if (!added && askedCount == askedCapacity) {
    const int capacity = askedCapacity == 0 ? 16 : askedCapacity * 2;
    void* grown = realloc(asked, static_cast<std::size_t>(capacity) * sizeof(AskedEnd));
    if (grown != nullptr) {
      asked = static_cast<AskedEnd*>(grown);
      askedCapacity = capacity;
    }
  }
  if (!added && askedCount < askedCapacity) {
    asked[askedCount++] = AskedEnd{channel, monotonicMilliseconds() + KEEPER_END_GRACE, false};
    added = true;
  }
  // With no room to note it, it is given up at once.
  if (!added) shutdown(channel, SHUT_RD);
  pthread_mutex_unlock(&askedLock);
  if (signal >= 0) {
    const std::uint64_t one = 1;
    while (write(signal, &one, sizeof one) < 0 && errno == EINTR) {
    }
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
  pthread_mutex_lock(&askedLock);
  long long deadline = monotonicMilliseconds() + KEEPER_END_GRACE;
  bool endAsked = false;
  if (AskedEnd* entry = askedOf(channel)) {
    endAsked = true;
    deadline = entry->giveUpAt;
    *entry = asked[--askedCount];
  }
  pthread_mutex_unlock(&askedLock);
  KeeperAnswer answer{};
  const int error = readAnswer(channel, &answer, deadline);
  close(channel);
  if (error == 0 && answer.kind == KEEPER_ENDED) {
    if (answer.statusKnown != 0) {
      const int status = answer.status;
      end->statusKnown = true;
      end->status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      end->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return 0;
  }
  // An end that was asked for is the run's outcome, whatever the keeper
  // says now; any other run without the keeper's word was not seen to end.
  if (endAsked) return 0;
  return error == 0 ? EPROTO : error == EPIPE ? KEEPER_GONE : error == ETIMEDOUT ? KEEPER_NO_ANSWER : error;
}

long long keptGiveUpTime(int channel) {
  pthread_mutex_lock(&askedLock);
  const AskedEnd* entry = askedOf(channel);
  const long long at = entry != nullptr ? entry->giveUpAt : -1;
  pthread_mutex_unlock(&askedLock);
  return at;
}

long long giveUpDueEnds() {
  const long long now = monotonicMilliseconds();
  long long next = -1;
  pthread_mutex_lock(&askedLock);
  for (int i = 0; i < askedCount; ++i) {
    AskedEnd& entry = asked[i];
    if (entry.givenUp) continue;
    if (entry.giveUpAt <= now) {
      // Readable from now on: its wait ends, and finishKept reads its end.
      shutdown(entry.channel, SHUT_RD);
      entry.givenUp = true;
    } else if (next < 0 || entry.giveUpAt < next) {
      next = entry.giveUpAt;
    }
  }
  pthread_mutex_unlock(&askedLock);
  return next;
}

int keptEndsAsked() {
  pthread_mutex_lock(&askedLock);
  makeAskedSignal();
  const int signal = askedSignal;
  pthread_mutex_unlock(&askedLock);
  return signal;
}
