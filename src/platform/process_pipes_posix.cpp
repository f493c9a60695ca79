// The pipes of a kept program on POSIX systems: pipe2 where the C library
// has it, non-blocking host ends, poll for the wait, O_TMPFILE (or a name
// removed at once) for the nameless file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "process_pipes.h"

namespace {

// A pipe whose ends are close-on-exec: 0, or the error.
int closingPipe(int ends[2]) {
  if (pipe(ends) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      close(ends[0]);
      close(ends[1]);
      return error;
    }
  }
  return 0;
}

int makeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

void closeIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

int openProcessPipes(ProcessPipes* pipes) {
  *pipes = ProcessPipes{};
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int error = closingPipe(input);
  if (error == 0 && (error = closingPipe(output)) != 0) {
    close(input[0]);
    close(input[1]);
  }
  if (error != 0) return error;
  pipes->input = input[1];
  pipes->output = output[0];
  error = makeNonBlocking(pipes->input);
  if (error == 0) error = makeNonBlocking(pipes->output);
  if (error == 0) {
    pipes->child[0] = fdopen(input[0], "r");
    if (pipes->child[0] == nullptr) error = errno != 0 ? errno : ENOMEM;
  }
  if (error == 0) {
    pipes->child[1] = fdopen(output[1], "w");
    if (pipes->child[1] == nullptr) error = errno != 0 ? errno : ENOMEM;
  }
  if (error != 0) {
    if (pipes->child[0] == nullptr) close(input[0]);
    if (pipes->child[1] == nullptr) close(output[1]);
    closeProcessPipes(pipes);
  }
  return error;
}

void closeChildEnds(ProcessPipes* pipes) {
  for (std::FILE*& end : pipes->child) {
    if (end != nullptr) std::fclose(end);
    end = nullptr;
  }
}

void closeProcessPipes(ProcessPipes* pipes) {
  closeChildEnds(pipes);
  closeIfOpen(&pipes->input);
  closeIfOpen(&pipes->output);
}

void closeProcessInput(ProcessPipes* pipes) { closeIfOpen(&pipes->input); }

long writeToProcess(ProcessPipes* pipes, const char* bytes, std::size_t count, int* error) {
  *error = 0;
  if (pipes->input < 0) return -1;
  for (;;) {
    // The JVM ignores SIGPIPE: a reader that has gone is EPIPE here.
    const ssize_t wrote = write(pipes->input, bytes, count);
    if (wrote >= 0) return static_cast<long>(wrote);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = errno;
    return -1;
  }
}

long readFromProcess(ProcessPipes* pipes, char* into, std::size_t capacity, int* error) {
  *error = 0;
  if (pipes->output < 0) return -1;
  for (;;) {
    const ssize_t got = read(pipes->output, into, capacity);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = errno;
    return -1;
  }
}

int awaitProcessPipes(const ProcessPipes& pipes, bool writing, int endDescriptor, int milliseconds, int* ready) {
  *ready = 0;
  pollfd watched[3];
  int count = 0;
  int readAt = -1;
  int writeAt = -1;
  int endAt = -1;
  if (pipes.output >= 0) {
    readAt = count;
    watched[count++] = pollfd{pipes.output, POLLIN, 0};
  }
  if (writing && pipes.input >= 0) {
    writeAt = count;
    watched[count++] = pollfd{pipes.input, POLLOUT, 0};
  }
  if (endDescriptor >= 0) {
    endAt = count;
    watched[count++] = pollfd{endDescriptor, POLLIN, 0};
  }
  int found;
  do {
    found = poll(watched, static_cast<nfds_t>(count), milliseconds);
  } while (found < 0 && errno == EINTR);
  if (found < 0) return errno;
  if (readAt >= 0 && watched[readAt].revents != 0) *ready |= PIPE_READABLE;
  if (writeAt >= 0 && watched[writeAt].revents != 0) *ready |= PIPE_WRITABLE;
  if (endAt >= 0 && watched[endAt].revents != 0) *ready |= PROGRAM_ENDED;
  return 0;
}

int openNamelessFile(int folder, std::FILE** file) {
  *file = nullptr;
  int fd = -1;
#ifdef O_TMPFILE
  fd = folder >= 0 ? openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                   : open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    // A system (or file system) without it: a name of its own, removed at once.
    char name[] = "quendrix-errors-XXXXXX";
    char path[] = "/tmp/quendrix-errors-XXXXXX";
    if (folder >= 0) {
      // mkstemp makes its file in the current folder's terms: the name is
      // chosen here, and made in folder.
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 16; i < 22; ++i) name[i] = letters[static_cast<unsigned>(rand()) % 36];
        fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
      }
      if (fd >= 0) unlinkat(folder, name, 0);
    } else {
      fd = mkstemp(path);
      if (fd >= 0) {
        unlink(path);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  if (fd < 0) return errno;
  *file = fdopen(fd, "w+");
  if (*file == nullptr) {
    const int error = errno != 0 ? errno : ENOMEM;
    close(fd);
    return error;
  }
  return 0;
}

long readNamelessFile(std::FILE* file, long long* offset, char* into, std::size_t capacity) {
  // Most often nothing is new: one call tells.
  const off_t size = lseek(fileno(file), 0, SEEK_END);
  if (size >= 0 && size <= *offset) return 0;
  for (;;) {
    const ssize_t got = pread(fileno(file), into, capacity, static_cast<off_t>(*offset));
    if (got >= 0) {
      *offset += got;
      return static_cast<long>(got);
    }
    if (errno != EINTR) return -1;
  }
}

void skipNamelessFile(std::FILE* file, long long* offset) {
  // Its size through lseek, which every C library has under the one name
  // (fstat's is newer in glibc than the library's floor).
  const off_t size = lseek(fileno(file), 0, SEEK_END);
  if (size > *offset) *offset = size;
}
