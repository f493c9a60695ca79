// What the library's side of the keeper and the keeper itself both do
// (Linux): the clock, messages with descriptors (SCM_RIGHTS), and the flags
// that a console file is opened with. Header only, as the keeper is a
// program of its own that links none of the library's objects.
#ifndef QUENDRIX_SOCKET_MESSAGES_H
#define QUENDRIX_SOCKET_MESSAGES_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

// The monotonic clock in milliseconds.
inline long long monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until descriptor is ready for events or deadline (monotonic
// milliseconds) passes: 0, or ETIMEDOUT, or the error of the poll.
inline int awaitReady(int descriptor, short events, long long deadline) {
  for (;;) {
    const long long left = deadline - monotonicMilliseconds();
    if (left <= 0) return ETIMEDOUT;
    pollfd ready{descriptor, events, 0};
    const int got = poll(&ready, 1, left > 1000000000 ? 1000000000 : static_cast<int>(left));
    if (got > 0) return 0;
    if (got < 0 && errno != EINTR) return errno;
  }
}

// Receives length bytes in full from a socket, waiting for each part until
// deadline: 0, or the error (EPIPE where the peer ended first, ETIMEDOUT at
// the deadline).
inline int receiveFully(int socket, void* into, std::size_t length, long long deadline) {
  char* at = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t got = recv(socket, at, length, MSG_DONTWAIT);
    if (got > 0) {
      at += got;
      length -= static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int waited = awaitReady(socket, POLLIN, deadline);
      if (waited != 0) return waited;
      continue;
    }
    return got == 0 || errno == ECONNRESET ? EPIPE : errno;
  }
  return 0;
}

// The most descriptors that one message carries here.
constexpr int MESSAGE_MAX_DESCRIPTORS = 8;

// Sends length bytes with count descriptors (count <= MESSAGE_MAX_DESCRIPTORS)
// in one message: sendmsg's result, errno set where it failed.
inline ssize_t sendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* descriptors,
                                   int count, int flags) {
  iovec part{const_cast<void*>(bytes), length};
  char space[CMSG_SPACE(sizeof(int) * MESSAGE_MAX_DESCRIPTORS)];
  memset(space, 0, sizeof space);
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = space;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(header), descriptors, sizeof(int) * count);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Receives one message of up to capacity bytes and the descriptors with it
// (close-on-exec): up to room of them go to descriptors (*count), any more
// are closed. recvmsg's result, errno set where it failed.
inline ssize_t receiveWithDescriptors(int socket, void* bytes, std::size_t capacity, int* descriptors, int room,
                                      int* count, int flags) {
  *count = 0;
  iovec part{bytes, capacity};
  char space[CMSG_SPACE(sizeof(int) * MESSAGE_MAX_DESCRIPTORS)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return got;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const int carried = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < carried; ++i) {
      int descriptor;
      memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
      if (*count < room) {
        descriptors[(*count)++] = descriptor;
      } else {
        close(descriptor);
      }
    }
  }
  return got;
}

// How a console file is opened: written at its end, or emptied first.
inline int consoleFileFlags(bool appends) { return O_WRONLY | O_CREAT | O_NOCTTY | (appends ? O_APPEND : O_TRUNC); }

#endif
