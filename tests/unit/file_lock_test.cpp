#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file_lock.h"
#include "lock_holder.h"
#include "scratch_dir.h"

namespace {

class FileLockTest : public ScratchDirTest {};

TEST_F(FileLockTest, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  LockHolder holder("in.txt");
  ASSERT_TRUE(holder.taken());
  FileLock lock{};
  EXPECT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), FILE_LOCK_BUSY);
  EXPECT_FALSE(lock.held);
  holder.kill();
  EXPECT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), FILE_LOCK_TAKEN);
  EXPECT_TRUE(lock.held);
  releaseFileLock(&lock);
  EXPECT_FALSE(lock.held);
}

TEST_F(FileLockTest, AReleasedLockCanBeTakenByAnotherProcess) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), FILE_LOCK_TAKEN);
  {
    LockHolder refused("in.txt");
    EXPECT_FALSE(refused.taken());
  }
  releaseFileLock(&lock);
  LockHolder holder("in.txt");
  EXPECT_TRUE(holder.taken());
}

TEST_F(FileLockTest, TheFileIsCreatedButNeverTruncated) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "new.txt", &lock), FILE_LOCK_TAKEN);
  releaseFileLock(&lock);
  EXPECT_EQ(readFile("new.txt"), "");
  writeFile("kept.txt", "kept");
  ASSERT_EQ(takeFileLock(WorkFolder{}, "kept.txt", &lock), FILE_LOCK_TAKEN);
  releaseFileLock(&lock);
  EXPECT_EQ(readFile("kept.txt"), "kept");
}

TEST_F(FileLockTest, APathThatCannotBeOpenedFails) {
  std::filesystem::create_directory("folder");
  FileLock lock{};
  EXPECT_EQ(takeFileLock(WorkFolder{}, "no/such/folder/in.txt", &lock), FILE_LOCK_FAILED);
  EXPECT_EQ(takeFileLock(WorkFolder{}, "folder", &lock), FILE_LOCK_FAILED);
  EXPECT_FALSE(lock.held);
}

TEST_F(FileLockTest, TheDescriptorIsClosedOnExec) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), FILE_LOCK_TAKEN);
  EXPECT_NE(fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC, 0);
  releaseFileLock(&lock);
}

}  // namespace
