// What the library and its keeper say to each other (Linux). The keeper is a
// small program of the library's own, started once per host from a copy in
// memory: the parent of every analyser and a child subreaper, so that it
// knows each one from the start, proves who it signals by being the parent
// that has not reaped it yet, and sees every orphan.
//
// The host holds one end of a datagram socket pair (the control socket), the
// keeper the other as its descriptor 3. For each start the host makes a
// stream socket pair, the run's channel, and sends one end over the control
// socket with one byte; one of the run keepers that the keeper holds ready
// (its children) takes it, reads a KeeperRequest and its strings from the
// channel (the descriptors with it), starts the analyser, answers
// KEEPER_STARTED, and at the analyser's end answers KEEPER_ENDED. One byte KEEPER_END_NOW from the host ends the run
// with all it started; the channel's end (the host is gone) does the same.
// When the control socket ends, the keeper ends every process that is left
// below it and removes the folders it was told of and not told to forget.
#ifndef QUENDRIX_KEEPER_PROTOCOL_H
#define QUENDRIX_KEEPER_PROTOCOL_H

#include <cstdint>

constexpr std::uint32_t KEEPER_REQUEST_MARK = 0x514b5231;  // "QKR1"

// What a request asks (its flags).
constexpr std::uint32_t KEEP_OWN_GROUP = 1;       // a process group of its own; else the host's (group)
constexpr std::uint32_t KEEP_END_LEFTOVERS = 2;   // at the analyser's end, end what it left behind too
constexpr std::uint32_t KEEP_FOLDER = 4;          // a folder's descriptor comes: the analyser starts there
constexpr std::uint32_t KEEP_INHERITED = 8;       // a descriptor comes that the analyser gets as 3
constexpr std::uint32_t KEEP_OUTPUT_TO = 16;      // standard output to a file (a string comes)
constexpr std::uint32_t KEEP_OUTPUT_APPENDS = 32;
constexpr std::uint32_t KEEP_ERROR_TO = 64;       // standard error to a file (a string comes)
constexpr std::uint32_t KEEP_ERROR_APPENDS = 128;
constexpr std::uint32_t KEEP_HAS_PATH = 256;      // the host's PATH comes, for the program's search
constexpr std::uint32_t KEEP_OWN_FILES = 512;     // the names of files to remove if the host dies come

// Then, on the channel: the words, the environment, PATH, the output's and
// the error's file names, and the run's own files (ownFiles of them, names
// in the folder that the run keeper removes when the host is gone before
// the run's end), each string ending in a zero, bytes in all. The
// descriptors come with the request: the host's 0, 1 and 2, then the folder
// and the inherited one where flagged.
struct KeeperRequest {
  std::uint32_t mark;
  std::uint32_t flags;
  std::int32_t group;  // the host's process group, for a start without one of its own
  std::uint32_t words;
  std::uint32_t environment;
  std::uint32_t ownFiles;
  std::uint32_t bytes;
};

// Requests on the control socket: one byte and a channel. The first of all,
// KEEPER_FOLDERS, brings the keeper its end of the folder socket, on which
// the host names each folder that the keeper removes when the host is gone,
// and each that it forgets (one message each, the byte, then the name).
constexpr char KEEPER_RUN = 'r';
constexpr char KEEPER_FOLDERS = 'n';
constexpr char KEEPER_FOLDER_ADD = 'f';
constexpr char KEEPER_FOLDER_FORGET = 'F';

// The longest folder name that the folder socket carries.
constexpr int KEEPER_MAX_FOLDER_NAME = 4095;

// From the host on a run's channel.
constexpr char KEEPER_END_NOW = 'k';

enum KeeperAnswerKind : std::int32_t {
  KEEPER_STARTED = 1,  // error (0, or errno of the start) and pid
  KEEPER_ENDED = 2,    // status: the analyser's wait status, known when statusKnown
};

struct KeeperAnswer {
  std::int32_t kind;
  std::int32_t error;
  std::int32_t pid;
  std::int32_t status;
  std::int32_t statusKnown;
};

// The most descriptors that come with a request.
constexpr int KEEPER_MAX_DESCRIPTORS = 5;

#endif
