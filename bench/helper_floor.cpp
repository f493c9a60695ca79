// The floor of a start through a helper that is the analysers' parent, as
// the keeper is: started once, it takes a request on its descriptor 3 (one
// byte), starts the analyser (its words are this program's arguments) with
// posix_spawnp in the folder it was started in, answers "started" with the
// number, waits for the analyser's end and answers "ended" with its status.
// It ends at its socket's end. The bench's helper floor (bench_native.cpp)
// starts it and sends it each text's request.
#include <errno.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

extern char** environ;

int main(int count, char** words) {
  if (count < 2) return 2;
  constexpr int socket = 3;
  for (;;) {
    char request = 0;
    const ssize_t got = recv(socket, &request, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    pid_t child = 0;
    const int error = posix_spawnp(&child, words[1], nullptr, nullptr, words + 1, environ);
    const std::int32_t started[2] = {error, static_cast<std::int32_t>(child)};
    if (send(socket, started, sizeof started, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof started)) return 1;
    std::int32_t ended[2] = {0, 0};
    if (error == 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ended[1] = status;
    }
    if (send(socket, ended, sizeof ended, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ended)) return 1;
  }
}
