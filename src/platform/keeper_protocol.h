// What the library and its keeper say to each other (Linux). The keeper is a
// small program of the library's own, started once per host (anew when it
// has gone) from a copy in memory, or where memory files may not be run
// from a checked file beside the library: one process, the parent of every
// analyser and a child subreaper, so that it knows each one from the start,
// proves who it signals by being the parent that has not reaped it yet, and
// sees every orphan. Its one thread starts each analyser, with
// PR_SET_PDEATHSIG, so that no analyser outlives it.
//
// The sockets, who sends what on them, and who closes what:
//
//   socket    kind, ends                 sender  message
//   --------  -------------------------  ------  -------------------------------
//   control   seqpacket pair; the host   host    KEEPER_FOLDERS with the folder
//             holds one end, the keeper          socket's keeper end (the first
//             the other as descriptor 3          message of all)
//                                        host    KEEPER_RUN with a run's channel
//                                                (its keeper end)
//             its end (the host's close          the host is gone: the keeper
//             or death)                          ends every run, removes the
//                                                files and folders, and exits
//   folder    seqpacket pair             host    KEEPER_FOLDER_ADD or
//                                                KEEPER_FOLDER_FORGET, then a
//                                                folder's name (never waited
//                                                for: the host queues and
//                                                coalesces what does not fit)
//   channel   stream pair, one per run   host    KeeperRequest and its strings,
//             (made by the host; its             the descriptors with the
//             keeper end sent over               request (KEEPER_MAX_DESCRIPTORS)
//             control, then closed by    keeper  KeeperAnswer KEEPER_STARTED
//             the host)                  host    KEEPER_END_NOW, or the
//                                                channel's end: the run's tree
//                                                is ended (its files stay)
//                                        keeper  KeeperAnswer KEEPER_ENDED, then
//                                                the keeper closes its end
//
// A channel that ends with no KEEPER_ENDED (the keeper is gone) is a run
// whose end nobody saw: never a run that is done. The host closes its end
// of a channel after KEEPER_ENDED, or, with KEEPER_END_NOW sent, when it
// gives up waiting for the answer (the keeper is stopped): the keeper then
// ends the run's tree when it runs again.
#ifndef QUENDRIX_KEEPER_PROTOCOL_H
#define QUENDRIX_KEEPER_PROTOCOL_H

#include <cstdint>

// The request's mark, whose last byte is the protocol's version: a keeper
// refuses a request of another version.
constexpr std::uint32_t KEEPER_REQUEST_MARK = 0x514b5232;  // "QKR2"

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
// in the folder that the keeper removes when the host is gone before the
// run's end), each string ending in a zero, bytes in all. The descriptors
// come with the request: the host's 0, 1 and 2, then the folder and the
// inherited one where flagged.
struct KeeperRequest {
  std::uint32_t mark;
  std::uint32_t flags;
  std::int32_t group;  // the host's process group, for a start without one of its own
  std::uint32_t words;
  std::uint32_t environment;
  std::uint32_t ownFiles;
  std::uint32_t bytes;
};

// The most bytes of strings that a request may have.
constexpr std::uint32_t KEEPER_MAX_REQUEST_BYTES = 64u << 20;

// The bytes that start each control message.
constexpr char KEEPER_RUN = 'r';
constexpr char KEEPER_FOLDERS = 'n';
// The bytes that start each folder note.
constexpr char KEEPER_FOLDER_ADD = 'f';
constexpr char KEEPER_FOLDER_FORGET = 'F';

// The longest folder name that the folder socket carries.
constexpr int KEEPER_MAX_FOLDER_NAME = 4095;

// From the host on a run's channel.
constexpr char KEEPER_END_NOW = 'k';

enum KeeperAnswerKind : std::int32_t {
  KEEPER_STARTED = 1,  // error (0, or errno of the start) and pid
  KEEPER_ENDED = 2,    // status: the analyser's wait status, known when statusKnown;
                       // remaining: processes of the run that would not end in time
};

struct KeeperAnswer {
  std::int32_t kind;
  std::int32_t error;
  std::int32_t pid;
  std::int32_t status;
  std::int32_t statusKnown;
  std::int32_t remaining;
};

// The most descriptors that come with a request.
constexpr int KEEPER_MAX_DESCRIPTORS = 5;

// How long the keeper gives a tree to end, in milliseconds: what is left
// then is reported (remaining), never waited for without end.
constexpr int KEEPER_ENDING_LIMIT = 2000;

#endif
