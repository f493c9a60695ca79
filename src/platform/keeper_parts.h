// The keeper's parts (see keeper_protocol.h), each a file of its own:
// what one part offers the others.
#ifndef QUENDRIX_KEEPER_PARTS_H
#define QUENDRIX_KEEPER_PARTS_H

#include <cstddef>
#include <cstdint>

#include "keeper_protocol.h"

// A run's request, read from its channel.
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
};

// The folders to remove when the host is gone.
struct Folders {
  char** names = nullptr;
  int count = 0;
  int capacity = 0;
};

// The run's own files, the folders named by the host, and their removal
// (keeper_folders.cpp).
void removeOwnFiles(const Run& run, int folder);
void addFolder(Folders* folders, const char* name);
void forgetFolder(Folders* folders, const char* name);
void emptyFolder(int folder, int depth);
void removeFolder(const char* name);
void readFolderNotes(int* socket, Folders* folders);

#endif
