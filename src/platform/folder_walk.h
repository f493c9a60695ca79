// Names walked folder by folder under one rule for links, that of the
// kernel's protected_symlinks: in a folder that others may write (as /tmp),
// a link is followed only when it belongs to this process's user or to the
// folder's owner, so that nobody can plant one that leads a read, a write
// or a removal of ours to a file of theirs choosing. The rule holds for
// every part of a name, wherever it is, and for every part of what a link
// that may be followed names in turn. POSIX systems; what the work folder,
// the lock and the keeper (a program linked as C, with no C++ runtime: C
// library calls only here) resolve names through. Knows nothing of the
// analysis.
#ifndef QUENDRIX_FOLDER_WALK_H
#define QUENDRIX_FOLDER_WALK_H

#include <fcntl.h>

#include <cstddef>

#ifdef O_PATH
constexpr int FOLDER_ONLY = O_PATH;  // needs no right to read the folder
#else
constexpr int FOLDER_ONLY = O_RDONLY;
#endif

// 0 when base in the open folder holding is no link or one that the rule
// follows; WORK_FILE_FOREIGN_LINK when not; the errno value when holding
// cannot be looked at.
int refuseForeignLink(int holding, const char* base);

// The name that the link base in holding holds, into target (size bytes,
// terminated), when the rule follows it: 0; EINVAL when base is no link,
// WORK_FILE_FOREIGN_LINK when the rule refuses it, or another cause.
int readFollowedLink(int holding, const char* base, char* target, std::size_t size);

// Opens the folder that name gives (relative to the descriptor folder, or
// AT_FDCWD; or absolute) with flags and O_DIRECTORY | O_CLOEXEC, each part
// in turn under the rule, its last too: 0 with the new descriptor in
// *descriptor, or the cause (WORK_FILE_FOREIGN_LINK among them) with -1.
int openWalkedFolder(int folder, const char* name, int flags, int* descriptor);

// Opens the folder that holds name, walked as above, with flags and
// O_DIRECTORY | O_CLOEXEC, and points *base at the last part of name,
// which is not looked at: 0 with the new descriptor in *descriptor, or the
// cause with -1.
int openHoldingFolder(int folder, const char* name, int flags, const char** base, int* descriptor);

// Removes the file that name gives in folder when it is a regular file or a
// link to one (then the link), never a folder, a device, a FIFO or a socket,
// through the folders on the way as openHoldingFolder walks them: 0, or the
// cause; a name that is empty does nothing.
int removeRegularFile(int folder, const char* name);

#endif
