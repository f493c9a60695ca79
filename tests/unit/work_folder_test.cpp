#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_guard.h"
#include "folder_walk.h"
#include "scratch_dir.h"
#include "work_folder.h"

namespace {

// What openInFolder gives: the cause, and the stream (null on failure).
struct Opened {
  int error;
  std::FILE* file;
};

Opened openIn(const WorkFolder& folder, const char* name, WorkFileMode mode) {
  Opened opened{0, nullptr};
  opened.error = openInFolder(folder, name, mode, &opened.file);
  return opened;
}

// The cause of a failed open; a stream that opens is closed at once.
int openCause(const WorkFolder& folder, const char* name, WorkFileMode mode) {
  const Opened opened = openIn(folder, name, mode);
  EXPECT_EQ(opened.error == 0, opened.file != nullptr) << name;
  if (opened.file != nullptr) std::fclose(opened.file);
  return opened.error;
}

class WorkFolderTest : public ScratchDirTest {
 protected:
  std::string absolute(const std::string& name) { return std::filesystem::absolute(name).string(); }
};

TEST_F(WorkFolderTest, NamesResolveInTheFolderAndOnlyFilesAreRemoved) {
  std::filesystem::create_directories("work/sub");
  WorkFolder folder{};
  ASSERT_EQ(openWorkFolder(&folder, absolute("work").c_str()), 0);
  {
    FileGuard written(openIn(folder, "in.txt", WORK_FILE_WRITE).file);
    ASSERT_TRUE(written);
    std::fputs("text\n", written.get());
  }
  EXPECT_EQ(readFile("work/in.txt"), "text\n");
  EXPECT_FALSE(exists("in.txt")) << "nothing in the current folder";
  EXPECT_EQ(fcntl(folder.descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(deleteInFolder(folder, "sub"), EISDIR) << "a folder is never removed";
  EXPECT_TRUE(exists("work/sub"));
  EXPECT_EQ(deleteInFolder(folder, "in.txt"), 0);
  EXPECT_FALSE(exists("work/in.txt"));
  EXPECT_EQ(deleteInFolder(folder, "in.txt"), ENOENT);
  EXPECT_EQ(openCause(folder, "", WORK_FILE_READ), ENOENT);
  closeWorkFolder(&folder);
  EXPECT_FALSE(folder.own);
}

TEST_F(WorkFolderTest, AFolderThatIsNotThereOrIsAFileIsRefused) {
  writeFile("file", "");
  WorkFolder folder{};
  EXPECT_EQ(openWorkFolder(&folder, absolute("missing").c_str()), ENOENT);
  EXPECT_EQ(openWorkFolder(&folder, absolute("file").c_str()), ENOTDIR);
  EXPECT_FALSE(folder.own);
}

// As root every folder may be written, so the check runs as an unprivileged
// user in a child of its own.
TEST_F(WorkFolderTest, AFolderThatCannotBeWrittenIsRefused) {
  std::filesystem::create_directory("read-only");
  chmod("read-only", 0555);
  const std::string path = absolute("read-only");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    WorkFolder folder{};
    _exit(openWorkFolder(&folder, path.c_str()) == EACCES && !folder.own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  chmod("read-only", 0755);
}

// Only a regular file opens, in every mode, and no open waits: a FIFO
// without a writer (or a reader) would hold a read (or a write) for good.
TEST_F(WorkFolderTest, OnlyARegularFileOpensAndNoOpenWaits) {
  std::filesystem::create_directory("work");
  std::filesystem::create_directory("work/folder");
  ASSERT_EQ(mkfifo("work/fifo", 0600), 0);
  ASSERT_EQ(symlink("fifo", "work/link-to-fifo"), 0);
  ASSERT_EQ(symlink("/dev/null", "work/link-to-device"), 0);
  WorkFolder work{};
  ASSERT_EQ(openWorkFolder(&work, absolute("work").c_str()), 0);
  const WorkFolder current{};
  for (const char* name : {"folder", "fifo", "link-to-fifo", "link-to-device", "/dev/null"}) {
    for (WorkFileMode mode : {WORK_FILE_READ, WORK_FILE_WRITE, WORK_FILE_APPEND, WORK_FILE_READ_BYTES}) {
      const bool written = mode == WORK_FILE_WRITE || mode == WORK_FILE_APPEND;
      EXPECT_EQ(openCause(work, name, mode), written && std::string(name) == "folder" ? EISDIR : WORK_FILE_NOT_REGULAR)
          << name << " " << mode;
    }
  }
  // The current folder's names, as the static API gives them, alike.
  EXPECT_EQ(openCause(current, "work/fifo", WORK_FILE_WRITE), WORK_FILE_NOT_REGULAR);
  closeWorkFolder(&work);
}

// In a folder that others may write, as /tmp: a link of another user is
// never followed (nothing of what it names is read or written), one of this
// user or of the folder's owner is, and no write creates what a link names.
// As root, so that links of other users can be made.
TEST_F(WorkFolderTest, LinksInAFolderThatOthersMayWriteFollowTheKernelsRule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  constexpr uid_t NOBODY = 65534;
  std::filesystem::create_directories("shared");
  chmod("shared", 01777);
  const std::string target = absolute("target");
  struct Row {
    const char* name;
    const char* to;
    uid_t linkOwner;
    uid_t folderOwner;
    int error;  // 0: followed
  };
  const Row rows[] = {
      {"theirs", target.c_str(), NOBODY, 0, WORK_FILE_FOREIGN_LINK},
      {"mine", target.c_str(), 0, 0, 0},
      {"the-folder-owners", target.c_str(), NOBODY, NOBODY, 0},
      {"their-dangling", "../made-by-theirs", NOBODY, 0, WORK_FILE_FOREIGN_LINK},
      {"my-dangling", "../made-by-mine", 0, 0, ENOENT},
  };
  for (const Row& row : rows) {
    writeFile("target", "kept\n");
    const std::string link = "shared/" + std::string(row.name);
    ASSERT_EQ(symlink(row.to, link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), row.linkOwner, row.linkOwner), 0);
    ASSERT_EQ(chown("shared", row.folderOwner, row.folderOwner), 0);
    WorkFolder shared{};
    ASSERT_EQ(openWorkFolder(&shared, absolute("shared").c_str()), 0);
    EXPECT_EQ(checkLinkInFolder(shared, row.name), row.error == WORK_FILE_FOREIGN_LINK ? row.error : 0) << row.name;
    for (WorkFileMode mode : {WORK_FILE_READ, WORK_FILE_WRITE, WORK_FILE_APPEND}) {
      EXPECT_EQ(openCause(shared, row.name, mode), row.error) << row.name << " " << mode;
    }
    // A named one of another user, and the same through the current folder.
    EXPECT_EQ(openCause(WorkFolder{}, link.c_str(), WORK_FILE_WRITE), row.error) << row.name;
    closeWorkFolder(&shared);
    std::filesystem::remove(link);
    if (row.error == WORK_FILE_FOREIGN_LINK) {
      EXPECT_EQ(readFile("target"), "kept\n") << row.name << ": not truncated";
    }
  }
  EXPECT_FALSE(exists("made-by-theirs") || exists("made-by-mine")) << "no file made through a link";
  // In a folder of one's own, any link is followed, as ever.
  ASSERT_EQ(symlink(target.c_str(), "theirs"), 0);
  ASSERT_EQ(lchown("theirs", NOBODY, NOBODY), 0);
  EXPECT_EQ(openCause(WorkFolder{}, "theirs", WORK_FILE_READ), 0);
}

}  // namespace

// Every part of a name, the work folder's own too, and every part of what a
// link that may be followed names, under the same rule: from a folder that
// others may write (shared, root's), a link of another user leads nowhere,
// wherever it is, and nothing that it names is read, written or removed.
// Links of this user, of a folder's owner, or in a folder that others may
// not write, are followed. As root, so that links of another user can be
// made.
class FolderWalkTest : public WorkFolderTest {
 protected:
  static constexpr uid_t NOBODY = 65534;

  void SetUp() override {
    WorkFolderTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    std::filesystem::create_directories("target/inner");
    chmod("target", 0700);
    writeFile("target/victim.txt", "kept\n");
    const std::string target = absolute("target");
    for (const char* folder : {"shared", "nobodys", "private"}) std::filesystem::create_directory(folder);
    chmod("shared", 01777);
    chmod("nobodys", 01777);
    ASSERT_EQ(chown("nobodys", NOBODY, NOBODY), 0);
    struct Link {
      const char* name;
      std::string to;
      uid_t owner;
    };
    const Link links[] = {
        {"shared/theirs", target, NOBODY},
        {"shared/mine", target, 0},
        {"shared/mine-through-theirs", "theirs/inner", 0},
        {"shared/mine-whole-through-theirs", absolute("shared") + "/theirs/inner", 0},
        {"shared/loop", "loop", 0},
        {"shared/their-file", target + "/victim.txt", NOBODY},
        {"shared/mine-to-their-file", "their-file", 0},
        {"shared/mine-file-through-theirs", "theirs/victim.txt", 0},
        {"shared/mine-to-mine", "mine", 0},
        {"nobodys/theirs", target, NOBODY},
        {"private/theirs", target, NOBODY},
    };
    for (const Link& link : links) {
      ASSERT_EQ(symlink(link.to.c_str(), link.name), 0) << link.name;
      ASSERT_EQ(lchown(link.name, link.owner, link.owner), 0) << link.name;
    }
  }
};

TEST_F(FolderWalkTest, AWorkFolderIsOpenedFolderByFolderUnderTheRule) {
  struct Row {
    const char* path;
    int error;
  };
  const Row rows[] = {
      {"shared/theirs", WORK_FILE_FOREIGN_LINK},
      {"shared/theirs/inner", WORK_FILE_FOREIGN_LINK},
      {"shared/theirs/../target/inner", WORK_FILE_FOREIGN_LINK},
      {"shared/mine", 0},
      {"shared/mine/inner", 0},
      {"shared/mine-to-mine/inner", 0},
      {"shared/mine-through-theirs", WORK_FILE_FOREIGN_LINK},
      {"shared/mine-whole-through-theirs", WORK_FILE_FOREIGN_LINK},
      {"shared/loop", ELOOP},
      {"shared/their-file", WORK_FILE_FOREIGN_LINK},
      {"target/victim.txt", ENOTDIR},
      {"nobodys/theirs/inner", 0},
      {"private/theirs/inner", 0},
  };
  for (const Row& row : rows) {
    WorkFolder folder{};
    EXPECT_EQ(openWorkFolder(&folder, absolute(row.path).c_str()), row.error) << row.path;
    EXPECT_EQ(folder.own, row.error == 0) << row.path;
    if (folder.own) {
      struct stat opened;
      struct stat named;
      ASSERT_EQ(fstat(folder.descriptor, &opened), 0);
      ASSERT_EQ(stat(row.path, &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino) << row.path << ": the folder that the name gives";
    }
    closeWorkFolder(&folder);
  }
}

TEST_F(FolderWalkTest, AWorkFileIsOpenedAndRemovedOnlyThroughLinksThatTheRuleFollows) {
  WorkFolder shared{};
  ASSERT_EQ(openWorkFolder(&shared, absolute("shared").c_str()), 0);
  struct Row {
    const char* name;
    int error;  // of the check before a run, a read, a write and the removal alike
  };
  const Row rows[] = {
      {"theirs/victim.txt", WORK_FILE_FOREIGN_LINK},
      {"mine-through-theirs/../victim.txt", WORK_FILE_FOREIGN_LINK},
      {"mine-file-through-theirs", WORK_FILE_FOREIGN_LINK},
      {"mine-to-their-file", WORK_FILE_FOREIGN_LINK},
      {"mine/victim.txt", 0},
      {"mine-to-mine/victim.txt", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(checkLinkInFolder(shared, row.name), row.error) << row.name;
    for (WorkFileMode mode : {WORK_FILE_READ, WORK_FILE_APPEND}) {
      EXPECT_EQ(openCause(shared, row.name, mode), row.error) << row.name << " " << mode;
    }
    EXPECT_EQ(readFile("target/victim.txt"), "kept\n") << row.name;
    // The removal of a link takes the link (a plain name in the folder),
    // never what it names; through one on the way, what it leads to.
    const bool onTheWay = std::strchr(row.name, '/') != nullptr;
    if (!onTheWay) continue;
    EXPECT_EQ(deleteInFolder(shared, row.name), row.error) << row.name;
    EXPECT_EQ(exists("target/victim.txt"), row.error != 0) << row.name;
    writeFile("target/victim.txt", "kept\n");
  }
  closeWorkFolder(&shared);
  // The same from the current folder, by the whole name, as the static API
  // and the keeper name them.
  EXPECT_EQ(removeRegularFile(AT_FDCWD, "shared/theirs/victim.txt"), WORK_FILE_FOREIGN_LINK);
  EXPECT_EQ(removeRegularFile(AT_FDCWD, absolute("shared/theirs/victim.txt").c_str()), WORK_FILE_FOREIGN_LINK);
  EXPECT_TRUE(exists("target/victim.txt"));
  EXPECT_EQ(removeRegularFile(AT_FDCWD, absolute("nobodys/theirs/victim.txt").c_str()), 0);
  EXPECT_FALSE(exists("target/victim.txt"));
}

TEST_F(FolderWalkTest, TheFolderThatHoldsANameIsWalkedAndItsLastPartLeftAlone) {
  struct Row {
    const char* name;
    int error;
    const char* base;
  };
  const Row rows[] = {
      {"shared/theirs/victim.txt", WORK_FILE_FOREIGN_LINK, "victim.txt"},
      {"shared/theirs", 0, "theirs"},
      {"shared/mine/inner/", 0, ""},
      {"/", 0, ""},
      {"/tmp", 0, "tmp"},
      {"plain", 0, "plain"},
  };
  for (const Row& row : rows) {
    const char* base = nullptr;
    int descriptor = -1;
    EXPECT_EQ(openHoldingFolder(AT_FDCWD, row.name, FOLDER_ONLY, &base, &descriptor), row.error) << row.name;
    EXPECT_EQ(descriptor >= 0, row.error == 0) << row.name;
    EXPECT_STREQ(base, row.base) << row.name;
    if (descriptor >= 0) close(descriptor);
  }
}
