// The folder that relative work-file names resolve against: the process's
// current folder, or one that an instance opened for itself. Opening and
// removing a file by its name in that folder; the names are the bytes of the
// command line (on Windows, in an instance's folder, UTF-8). Knows nothing
// of the analysis.
#ifndef QUENDRIX_WORK_FOLDER_H
#define QUENDRIX_WORK_FOLDER_H

#include <cstdio>

#include "system_error.h"

struct WorkFolder {
  bool own;  // false: the process's current folder, and nothing below means anything
#ifdef _WIN32
  wchar_t* path;   // the folder's absolute name, on the C heap
#else
  int descriptor;  // the open folder
  char* path;      // its absolute name, on the C heap
#endif
};

// Text streams (on Windows a line end is CR LF on disk), but for the
// _BYTES modes, which read and write every byte as it is.
enum WorkFileMode {
  WORK_FILE_READ,
  WORK_FILE_WRITE,
  WORK_FILE_APPEND,
  WORK_FILE_READ_BYTES,
  WORK_FILE_WRITE_BYTES,
  WORK_FILE_APPEND_BYTES
};

// Opens the file that name gives in folder as a text stream, kept from the
// programs that the host starts (close-on-exec, not inheritable: an
// inherited handle would keep a work file from being removed on Windows, and
// give another program the host's files). Only a regular file is opened, and
// the open never waits (for a FIFO's other end, a device). A link is
// followed as the kernel's protected_symlinks follows one: in a folder that
// others may write, only a link of this process's user or of the folder's
// owner, for every part of the name and of what a link names (folder_walk.h);
// a write never creates the file that a link names. 0 with *file,
// or the cause (WORK_FILE_NOT_REGULAR, WORK_FILE_FOREIGN_LINK among them)
// with *file null.
int openInFolder(const WorkFolder& folder, const char* name, WorkFileMode mode, std::FILE** file);

// The null device (/dev/null, NUL) open for reading, not passed on to
// programs that the process starts unless handed over: 0 with *file, or the
// cause.
int openNullDevice(std::FILE** file);

// 0 when name in folder is no link or a link that openInFolder follows;
// WORK_FILE_FOREIGN_LINK when it is one that it refuses.
int checkLinkInFolder(const WorkFolder& folder, const char* name);

// Removes the file that name gives in folder when it is a regular file or a
// link to one (then the link), never a folder, a device, a FIFO or a socket.
// 0, or the error; a name that is empty does nothing.
int deleteInFolder(const WorkFolder& folder, const char* name);

#ifdef _WIN32
// Opens folder at path (absolute, wide): 0, or the system's error
// (GetLastError) when it is not a folder that may be written.
int openWorkFolder(WorkFolder* folder, const wchar_t* path);
// The wide name of name in folder into *wide, on the C heap (free it): 0,
// or the cause with *wide null. Long names take the \\?\ form.
int wideNameInFolder(const WorkFolder& folder, const char* name, wchar_t** wide);
// Whether a name (ANSI, or wide) may be a regular file's, by what is known
// before it is opened: no name in the device namespace (\\.\pipe\..., so
// that no pipe's server is reached), no folder, device or reparse point.
// One that is not there may be.
bool mayNameRegularFile(const char* name);
bool mayNameRegularFile(const wchar_t* name);
// Whether an open handle is on a disk file: a reserved name (NUL, CON,
// COM1) opens a device.
bool isOnDisk(void* handle);
#else
// Opens folder at path (absolute), each folder on its way under the rule of
// openInFolder's links: 0, or the cause (the errno value, or
// WORK_FILE_FOREIGN_LINK) when it is not a folder that may be written.
int openWorkFolder(WorkFolder* folder, const char* path);
// The descriptor that names in folder resolve against (AT_FDCWD for the
// current folder).
int folderDescriptor(const WorkFolder& folder);
#endif
// Closes an open folder; nothing for the current one.
void closeWorkFolder(WorkFolder* folder);

#endif
