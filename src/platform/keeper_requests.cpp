// The keeper's reading of a run's request (see keeper_protocol.h): the
// request, its descriptors and its strings, each count checked against the
// bytes that hold them before anything is made for it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "keeper_parts.h"
#include "socket_messages.h"

bool readRequest(int channel, Run* run, long long deadline) {
  run->descriptorCount = 0;
  int received[KEEPER_MAX_DESCRIPTORS];
  int count = 0;
  // The request and its descriptors come in one message, sent before the
  // channel was: it is there whole.
  const ssize_t got = receiveWithDescriptors(channel, &run->request, sizeof run->request, received,
                                             KEEPER_MAX_DESCRIPTORS, &count, MSG_DONTWAIT);
  // Each comes close-on-exec at a number above the ones that the start
  // gives the analyser (the keeper's 0 to 3 are open), so that no move of
  // one takes another's place; one below is moved there first.
  for (int i = 0; i < count; ++i) {
    int descriptor = received[i];
    if (descriptor < FIRST_OWN_START) {
      descriptor = fcntl(received[i], F_DUPFD_CLOEXEC, FIRST_OWN_START);
      close(received[i]);
    }
    run->descriptors[run->descriptorCount++] = descriptor;
  }
  if (got != static_cast<ssize_t>(sizeof run->request)) return false;
  const KeeperRequest& request = run->request;
  if (request.mark != KEEPER_REQUEST_MARK || request.words == 0 || request.bytes == 0 ||
      request.bytes > KEEPER_MAX_REQUEST_BYTES) {
    return false;
  }
  // Every string takes a byte at least: counts that the bytes cannot hold
  // are refused before anything is made for them.
  const std::uint64_t strings = static_cast<std::uint64_t>(request.words) + request.environment + request.ownFiles;
  if (strings > request.bytes || request.ownFiles > 3) return false;
  for (int i = 0; i < run->descriptorCount; ++i) {
    if (run->descriptors[i] < 0) return false;
  }
  const int wanted = 3 + ((request.flags & KEEP_FOLDER) != 0) + ((request.flags & KEEP_INHERITED) != 0);
  if (run->descriptorCount != wanted) return false;
  run->strings = static_cast<char*>(malloc(request.bytes + 1));
  run->words = static_cast<char**>(malloc((request.words + 1) * sizeof(char*)));
  run->environment = static_cast<char**>(malloc((request.environment + 1) * sizeof(char*)));
  run->ownFiles = static_cast<char**>(malloc((request.ownFiles + 1) * sizeof(char*)));
  if (run->strings == nullptr || run->words == nullptr || run->environment == nullptr || run->ownFiles == nullptr) {
    return false;
  }
  if (receiveFully(channel, run->strings, request.bytes, deadline) != 0) return false;
  run->strings[request.bytes] = '\0';
  // Every string in turn; a count that the bytes do not hold is refused.
  char* at = run->strings;
  char* end = run->strings + request.bytes;
  auto next = [&]() -> char* {
    if (at >= end) return nullptr;
    char* string = at;
    at += strlen(at) + 1;
    return string;
  };
  for (std::uint32_t i = 0; i < request.words; ++i) {
    if ((run->words[i] = next()) == nullptr) return false;
  }
  run->words[request.words] = nullptr;
  for (std::uint32_t i = 0; i < request.environment; ++i) {
    if ((run->environment[i] = next()) == nullptr) return false;
  }
  run->environment[request.environment] = nullptr;
  run->path = (request.flags & KEEP_HAS_PATH) != 0 ? next() : nullptr;
  run->outputTo = (request.flags & KEEP_OUTPUT_TO) != 0 ? next() : nullptr;
  run->errorTo = (request.flags & KEEP_ERROR_TO) != 0 ? next() : nullptr;
  if (((request.flags & KEEP_HAS_PATH) != 0 && run->path == nullptr) ||
      ((request.flags & KEEP_OUTPUT_TO) != 0 && run->outputTo == nullptr) ||
      ((request.flags & KEEP_ERROR_TO) != 0 && run->errorTo == nullptr)) {
    return false;
  }
  for (std::uint32_t i = 0; i < request.ownFiles; ++i) {
    if ((run->ownFiles[i] = next()) == nullptr) return false;
  }
  run->ownFiles[request.ownFiles] = nullptr;
  return true;
}

void closeDescriptors(Run* run, int keep) {
  for (int i = 0; i < run->descriptorCount; ++i) {
    if (i != keep && run->descriptors[i] >= 0) close(run->descriptors[i]);
  }
  run->descriptorCount = 0;
}

void freeStrings(Run* run) {
  free(run->strings);
  free(run->words);
  free(run->environment);
  free(run->ownFiles);
  run->strings = nullptr;
  run->words = nullptr;
  run->environment = nullptr;
  run->ownFiles = nullptr;
}
