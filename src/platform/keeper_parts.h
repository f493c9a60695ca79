// The keeper's parts (see keeper_protocol.h), each a file of its own, and
// what one part offers the others:
//   keeper_main.cpp      the one loop: the control socket, the runs'
//                        channels, the children's ends, the host's end
//   keeper_requests.cpp  a run's request, read from its channel
//   keeper_spawn.cpp     the analyser's start
//   keeper_ending.cpp    the reaper and the end of trees, in waves
//   keeper_folders.cpp   the run's own files and the host's folders, removed
#ifndef QUENDRIX_KEEPER_PARTS_H
#define QUENDRIX_KEEPER_PARTS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "keeper_protocol.h"

// A descriptor at or above this takes no number that a start gives the
// analyser (0 to 3).
constexpr int FIRST_OWN_START = 4;

// A run: its request, read from its channel, and, once started, its state.
struct Run {
  KeeperRequest request;
  char* strings;
  char** words;
  char** environment;
  const char* path;
  const char* outputTo;
  const char* errorTo;
  char** ownFiles;
  int descriptors[KEEPER_MAX_DESCRIPTORS];
  int descriptorCount;
  // Once started:
  int channel;        // the keeper's end of the run's channel, or -1 once answered
  pid_t analyser;     // the analyser, not reaped yet, or 0
  pid_t started;      // its number, for the answer
  int folder;         // the run's folder, kept for its own files, or -1
  int status;         // the analyser's wait status, once reaped
  bool reaped;
  bool endAsked;      // the host asked for the end (or its channel ended)
  bool ending;        // its tree is being ended: its answer waits for that
  bool vanished;      // its channel ended with no word: the host is gone,
                      // and the run's own files go once its tree has ended
  long long endBy;    // when the ending gives up (monotonic milliseconds)
};

// Reads a run's request and its descriptors (each at FIRST_OWN_START or
// above, close-on-exec) from channel, waiting for the rest of its strings
// until deadline: false when the channel ends first or the request is not
// one (keeper_requests.cpp).
bool readRequest(int channel, Run* run, long long deadline);
// Closes the run's descriptors but keep (-1: all), and frees its strings.
void closeDescriptors(Run* run, int keep);
void freeStrings(Run* run);

// Starts the run's analyser as this process's child, in the host's group
// or one of its own, with PR_SET_PDEATHSIG: 0 with *child, or the error
// (keeper_spawn.cpp). keeper is this process's number.
int startAnalyser(const Run& run, pid_t keeper, pid_t* child);

// The reaper (keeper_ending.cpp). Opens the kernel's list of this
// process's children, where /proc is of this process's own pid namespace:
// whether it could.
bool openChildList();
// Kills every child of this process that the list holds and that keep
// (if any) does not claim, each at most once (a child killed already is
// passed over): how many it killed, or -1 where there is no list.
int killListedChildren(bool (*keep)(pid_t child, void* context), void* context);
// Whether pid was killed here and is not reaped yet; forgets it once reaped.
bool isDoomed(pid_t pid);
void forgetDoomed(pid_t pid);
// How many that were killed here since (monotonic milliseconds) are not
// reaped yet: one that would not die in KEEPER_ENDING_LIMIT holds no later
// ending.
int doomedCount(long long since);

// The run's own files, the folders named by the host, and their removal
// (keeper_folders.cpp).
struct Folders {
  char** names = nullptr;
  int count = 0;
  int capacity = 0;
};
void removeOwnFiles(const Run& run, int folder);
void addFolder(Folders* folders, const char* name);
void forgetFolder(Folders* folders, const char* name);
void emptyFolder(int folder, int depth);
void removeFolder(const char* name);
void readFolderNotes(int* socket, Folders* folders);

#endif
