#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "file_guard.h"
#include "scratch_dir.h"
#include "work_folder.h"

namespace {

class WorkFolderTest : public ScratchDirTest {
 protected:
  std::string absolute(const std::string& name) { return std::filesystem::absolute(name).string(); }
};

TEST_F(WorkFolderTest, NamesResolveInTheFolderAndOnlyFilesAreRemoved) {
  std::filesystem::create_directories("work/sub");
  WorkFolder folder{};
  ASSERT_EQ(openWorkFolder(&folder, absolute("work").c_str()), 0);
  {
    FileGuard written(openInFolder(folder, "in.txt", WORK_FILE_WRITE));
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
  EXPECT_EQ(openInFolder(folder, "", WORK_FILE_READ), nullptr);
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

}  // namespace
