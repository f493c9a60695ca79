#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  EXPECT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), 0);
  EXPECT_TRUE(lock.held);
  releaseFileLock(&lock);
  EXPECT_FALSE(lock.held);
}

TEST_F(FileLockTest, AReleasedLockCanBeTakenByAnotherProcess) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), 0);
  {
    LockHolder refused("in.txt");
    EXPECT_FALSE(refused.taken());
  }
  releaseFileLock(&lock);
  LockHolder holder("in.txt");
  EXPECT_TRUE(holder.taken());
}

// The lock is on the folder that holds the file: any file there is guarded
// by it, the file itself is never touched, and another folder is free.
TEST_F(FileLockTest, TheFolderThatHoldsTheFileIsLockedAndTheFileLeftAlone) {
  std::filesystem::create_directory("sub");
  LockHolder holder("in.txt");
  ASSERT_TRUE(holder.taken());
  EXPECT_FALSE(exists("in.txt")) << "the file is not made";
  FileLock lock{};
  EXPECT_EQ(takeFileLock(WorkFolder{}, "other.txt", &lock), FILE_LOCK_BUSY);
  EXPECT_EQ(takeFileLock(WorkFolder{}, "./in.txt", &lock), FILE_LOCK_BUSY);
  ASSERT_EQ(takeFileLock(WorkFolder{}, "sub/in.txt", &lock), 0);
  releaseFileLock(&lock);
}

// The locks of one share hold the folder together: other processes are
// refused until the last of them is released.
TEST_F(FileLockTest, TheLocksOfAShareHoldTheFolderUntilTheLastIsReleased) {
  FileLockShare* share = makeFileLockShare();
  ASSERT_NE(share, nullptr);
  joinFileLockShare(share);
  FileLock first{};
  FileLock second{};
  first.share = second.share = share;
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &first), 0);
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in-2.txt", &second), 0);
  EXPECT_EQ(first.descriptor, second.descriptor) << "one lock, handed on to each analyser";
  releaseFileLock(&first);
  EXPECT_FALSE(first.held);
  {
    LockHolder refused("in.txt");
    EXPECT_FALSE(refused.taken()) << "the second still holds the folder";
  }
  releaseFileLock(&second);
  {
    LockHolder holder("in.txt");
    EXPECT_TRUE(holder.taken());
  }
  leaveFileLockShare(share);
  leaveFileLockShare(share);
}

TEST_F(FileLockTest, AFolderThatCannotBeOpenedFails) {
  writeFile("file", "");
  FileLock lock{};
  EXPECT_EQ(takeFileLock(WorkFolder{}, "no/such/folder/in.txt", &lock), ENOENT);
  EXPECT_FALSE(lock.opened) << "the opening's failure, not the lock's";
  EXPECT_EQ(takeFileLock(WorkFolder{}, "file/in.txt", &lock), ENOTDIR);
  EXPECT_FALSE(lock.opened);
  EXPECT_FALSE(lock.held);
}

// A copy of the descriptor in another process (a program that another thread
// starts holds one until its exec) does not keep a released lock held.
TEST_F(FileLockTest, AReleaseFreesTheLockWhateverHoldsACopyOfItsDescriptor) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), 0);
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    for (;;) pause();
  }
  releaseFileLock(&lock);
  {
    LockHolder other("in.txt");
    EXPECT_TRUE(other.taken());
  }
  kill(copy, SIGKILL);
  waitpid(copy, nullptr, 0);
}

// Close-on-exec (a start hands it on only on purpose), and never descriptor
// 3, which a start hands it on as.
TEST_F(FileLockTest, TheDescriptorIsClosedOnExecAndNeverThree) {
  FileLock lock{};
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), 0);
  EXPECT_NE(fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC, 0);
  releaseFileLock(&lock);
  // With 3 the lowest free number, the lock still takes another.
  const int saved = fcntl(3, F_DUPFD_CLOEXEC, 10);
  if (saved != -1) close(3);
  ASSERT_EQ(takeFileLock(WorkFolder{}, "in.txt", &lock), 0);
  EXPECT_NE(lock.descriptor, 3);
  EXPECT_EQ(fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  releaseFileLock(&lock);
  if (saved != -1) {
    dup2(saved, 3);
    close(saved);
  }
}

}  // namespace
