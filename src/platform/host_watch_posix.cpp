// The host's watcher: /bin/sh, started once, in a process group of its own,
// reading a line a note from its standard input, one end of a socket pair
// whose other end only the host holds (close-on-exec, so no analyser gets
// it). When the socket tells of its end, the host is gone, and every child
// (or group) still noted is killed. A shell, not a fork of the host: a fork
// would share the host's heap copy-on-write for as long as it lives, so that
// every page the host wrote after it would be copied.
#include "host_watch.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "process_posix.h"

namespace {

// It keeps none of the host's output (a pipe that the host's own parent
// reads to its end would stay open). Only whole notes of a process number
// above 1 count (a line cut short by a full socket never names another
// process). At the end of its input, each group is killed whole. A child
// alone (in the host's own group) is stopped first, with all it started,
// found through /proc by their parents before any of them is killed (a
// child killed first would leave its own to init), and then they are all
// killed.
constexpr char WATCHER_SCRIPT[] =
    "cd / || :\n"
    "exec >/dev/null 2>&1\n"
    "trap '' INT QUIT HUP TERM PIPE USR1 USR2\n"
    "groups=' ' alone=' '\n"
    "while read -r note id; do\n"
    "  case $id in ''|*[!0-9]*|0|1) continue ;; esac\n"
    "  case $note in\n"
    "    g) groups=\"$groups$id \" ;;\n"
    "    a) alone=\"$alone$id \" ;;\n"
    "    f) case $groups in *\" $id \"*) groups=\"${groups%% $id *} ${groups#* $id }\" ;; esac\n"
    "       case $alone in *\" $id \"*) alone=\"${alone%% $id *} ${alone#* $id }\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for id in $groups; do kill -s KILL -- \"-$id\" 2>/dev/null || kill -s KILL \"$id\" 2>/dev/null; done\n"
    "found=\n"
    "for id in $alone; do kill -s STOP \"$id\" 2>/dev/null && found=\"$found $id\"; done\n"
    "while [ -n \"$found\" ]; do\n"
    "  more=\n"
    "  for stat in /proc/[0-9]*/stat; do\n"
    "    read -r line < \"$stat\" 2>/dev/null || continue\n"
    "    id=${stat#/proc/}; id=${id%/stat}\n"
    "    set -- ${line##*) }\n"
    "    case \"$found \" in *\" $id \"*) continue ;; esac\n"
    "    case \"$found \" in *\" $2 \"*) kill -s STOP \"$id\" 2>/dev/null; more=\"$more $id\" ;; esac\n"
    "  done\n"
    "  found=\"$found$more\"\n"
    "  [ -n \"$more\" ] || break\n"
    "done\n"
    "for id in $found; do kill -s KILL \"$id\" 2>/dev/null; done\n";

// The host's end: -1 before the watcher is started, -2 when it cannot be.
std::atomic<int> channel{-1};
pthread_mutex_t starting = PTHREAD_MUTEX_INITIALIZER;

int startWatcher() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -2;
  static char shell[] = "/bin/sh";
  static char scriptOption[] = "-c";
  static char name[] = "quendrix-watcher";
  char* words[] = {shell, scriptOption, const_cast<char*>(WATCHER_SCRIPT), name, nullptr};
  pid_t watcher = 0;
  const int error = spawnDetached(words, pair[1], &watcher);
  close(pair[1]);
  if (error != 0) {
    close(pair[0]);
    return -2;
  }
  return pair[0];
}

void sendNote(int end, char kind, pid_t child) {
  char note[32];
  const int length = snprintf(note, sizeof note, "%c %ld\n", kind, static_cast<long>(child));
  // Never waits, and makes no SIGPIPE in the host when the watcher is gone:
  // a note that does not fit now is lost, as none is where there is no
  // watcher at all.
  while (send(end, note, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT) == -1 && errno == EINTR) {
  }
}

}  // namespace

void startHostWatch() {
  if (channel.load(std::memory_order_acquire) != -1) return;
  pthread_mutex_lock(&starting);
  if (channel.load(std::memory_order_relaxed) == -1) channel.store(startWatcher(), std::memory_order_release);
  pthread_mutex_unlock(&starting);
}

void noteChildStarted(pid_t child, bool ownGroup) {
  const int end = channel.load(std::memory_order_acquire);
  if (end >= 0) sendNote(end, ownGroup ? 'g' : 'a', child);
}

void noteChildEnding(pid_t child) {
  const int end = channel.load(std::memory_order_acquire);
  if (end >= 0) sendNote(end, 'f', child);
}
