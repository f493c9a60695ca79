/*
 * Checks how the output of a finished run is handed back piece by piece, and what becomes of the
 * work files and the stream on the way. The tests write the files and their paths into the shared
 * static state themselves, so no program is started. They then ask for pieces either through the
 * JNI entry point with a fake environment or straight from readResultPiece. The first request
 * opens the output, later ones go on from the same stream, and the end of the output removes the
 * files and clears the paths. Order matters: a test must set the paths before its first request.
 */
#include <gtest/gtest.h>
#include <jni.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis_state.h"
#include "static_state.h"
#include "work_paths.h"
#include "result_retrieval.h"
#include "fake_jni.h"
#include "library_state_test.h"

extern "C" jstring JNICALL Java_Quendrix_getAnalysisResult(JNIEnv*, jobject);

namespace {

// gtest builds a new fixture object for each test, so a failNewString set in one test does not
// reach the next.
class ResultRetrieval : public LibraryStateTest {
 protected:
  // Leaves the state as a run with this output would. err.txt is named but not created, so removal
  // also meets a missing file.
  void pending(const std::string& output) {
    writeFile("out.txt", output);
    writeFile("in.txt", "i");
    std::strcpy(staticState()->run.inputPath, "in.txt");
    std::strcpy(staticState()->run.outputPath, "out.txt");
    std::strcpy(staticState()->run.errorPath, "err.txt");
  }
  jstring next() { return Java_Quendrix_getAnalysisResult(jni.env(), nullptr); }
  FakeJni jni;
};

TEST_F(ResultRetrieval, BeforeAnyRunThereIsNothingToRead) {
  EXPECT_EQ(next(), nullptr);
  EXPECT_EQ(staticState()->output.stream, nullptr);
}

TEST_F(ResultRetrieval, EndOfOutputRemovesTheWorkFilesAndEmptiesEveryPathByte) {
  pending("a\n");
  // Bytes of an earlier, longer name behind each path's end, to the last.
  for (char* path : {staticState()->run.inputPath, staticState()->run.outputPath, staticState()->run.errorPath}) {
    // The terminator stays in place so that the path still reads the same: for "in.txt" end is 7,
    // and the filling starts at byte 7. Clearing only the name's own bytes would then fail the
    // comparisons below.
    const std::size_t end = std::strlen(path) + 1;
    std::memset(path + end, 'x', WORK_PATH_SIZE - end);
  }
  ASSERT_NE(next(), nullptr);
  EXPECT_EQ(next(), nullptr);  // err.txt never existed: removing it fails quietly
  EXPECT_EQ(staticState()->output.stream, nullptr);
  EXPECT_FALSE(exists("in.txt"));
  EXPECT_FALSE(exists("out.txt"));
  const std::vector<char> zeros(WORK_PATH_SIZE, '\0');
  EXPECT_EQ(std::memcmp(staticState()->run.inputPath, zeros.data(), WORK_PATH_SIZE), 0);
  EXPECT_EQ(std::memcmp(staticState()->run.outputPath, zeros.data(), WORK_PATH_SIZE), 0);
  EXPECT_EQ(std::memcmp(staticState()->run.errorPath, zeros.data(), WORK_PATH_SIZE), 0);
  // The output is gone; a further request touches nothing.
  writeFile("out.txt", "unrelated\n");
  EXPECT_EQ(next(), nullptr);
  EXPECT_TRUE(exists("out.txt"));
}

// An output that cannot be opened: the work files stay, the guard goes at
// once, and no later request hands back an output for that run.
TEST_F(ResultRetrieval, AnOutputThatCannotBeOpenedIsForgottenAndItsGuardLetGo) {
  pending("late\n");
  std::filesystem::remove("out.txt");
  EXPECT_EQ(next(), nullptr);
  EXPECT_TRUE(exists("in.txt"));
  EXPECT_FALSE(staticState()->run.inputLock.held);
  writeFile("out.txt", "late\n");
  EXPECT_EQ(next(), nullptr);
  EXPECT_TRUE(exists("out.txt"));
}

// The piece has already been taken from the stream when the string fails, so "a\n" is lost and the
// next request gives "b\n".
TEST_F(ResultRetrieval, AFailedNewStringLosesOnlyItsOwnPiece) {
  pending("a\nb\n");
  jni.failNewString = true;
  EXPECT_EQ(next(), nullptr);
  EXPECT_NE(staticState()->output.stream, nullptr);
  jni.failNewString = false;
  jstring line = next();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(FakeJni::text(line), u"b\n");
}

TEST_F(ResultRetrieval, PiecesKeepTheirExactLength) {
  // The lengths are given because a plain literal would end at its first zero byte. The 259 zeros
  // have no newline and fill a whole piece, which leaves "x" as the next one.
  pending(std::string("\0\0\n", 3) + std::string(259, '\0') + "x");
  const std::u16string expected[] = {std::u16string(u"\0\0\n", 3),
                                     std::u16string(259, u'\0'), u"x"};
  for (const std::u16string& piece : expected) {
    jstring line = next();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(FakeJni::text(line), piece);
  }
  EXPECT_EQ(next(), nullptr);
}

TEST_F(ResultRetrieval, PiecesFollowTheLineRuleAcrossReadAheadBorders) {
  // Lines of every length from 0 to 700 bytes, some with zero bytes, over
  // several read-ahead buffers' worth of output.
  std::string output;
  std::vector<std::string> expected;
  // 701 is prime, so stepping by 37 repeats no length until all 701 have come up: 0, 37, and so on
  // to 666, then 2.
  for (std::size_t n = 0; output.size() < 3 * RESULT_BUFFER_SIZE; n = (n + 37) % 701) {
    std::string line(n, static_cast<char>('a' + n % 26));
    if (n % 5 == 0 && n > 0) line[n / 2] = '\0';
    std::size_t at = 0;
    // A line of 600 bytes gives pieces of 259, 259 and 82 plus the newline. One of exactly 259
    // gives a full piece and then the newline alone.
    for (; n - at >= 259; at += 259) expected.push_back(line.substr(at, 259));
    expected.push_back(line.substr(at) + "\n");
    output += line + "\n";
  }
  output += "tail";
  expected.push_back("tail");
  pending(output);
  char line[LINE_READ_LIMIT];
  for (const std::string& piece : expected) {
    const int length = readResultPiece(staticState(), line);
    // A result of -1 becomes an empty string, which matches no expected piece, instead of a huge
    // length.
    ASSERT_EQ(std::string(line, static_cast<std::size_t>(length > 0 ? length : 0)), piece);
  }
  EXPECT_EQ(readResultPiece(staticState(), line), -1);
  EXPECT_FALSE(exists("out.txt"));
}

TEST_F(ResultRetrieval, AReadErrorLeavesTheStreamOpen) {
  // Opens as a regular file, and the first read of it fails (EIO).
  std::strcpy(staticState()->run.outputPath, "/proc/self/mem");
  char line[LINE_READ_LIMIT];
  EXPECT_EQ(readResultPiece(staticState(), line), -1);
  // The end of the output gives -1 too; the stream that is still open tells the error from it.
  ASSERT_NE(staticState()->output.stream, nullptr);
  EXPECT_EQ(readResultPiece(staticState(), line), -1);
  EXPECT_NE(staticState()->output.stream, nullptr);
}

TEST_F(ResultRetrieval, AnOutputThatIsNoRegularFileIsNeverOpenedAndKeepsTheWorkFiles) {
  std::filesystem::create_directory("folder");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  for (const char* output : {"folder", "fifo"}) {
    pending("");
    std::strcpy(staticState()->run.outputPath, output);
    char line[LINE_READ_LIMIT];
    EXPECT_EQ(readResultPiece(staticState(), line), -1) << output;  // at once: a FIFO's open waits for nobody
    EXPECT_EQ(staticState()->output.stream, nullptr) << output;
    EXPECT_EQ(staticState()->run.outputPath[0], '\0') << output << ": no later request reads it";
    EXPECT_TRUE(exists(output) && exists("in.txt")) << output;
  }
}

// Descriptors run out after the run: the output waits, and then comes whole.
TEST_F(ResultRetrieval, AnOutputThatCannotBeOpenedForWantOfDescriptorsComesOnceThereAreSome) {
  pending("a\nb\n");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) held.push_back(fd);
  // Saved at once, since the calls that follow may change errno. It is checked only after the
  // descriptors and the limit are restored, because a failed ASSERT leaves the test there.
  const int error = errno;
  EXPECT_EQ(next(), nullptr);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(error, EMFILE);
  EXPECT_EQ(jni.text(next()), u"a\n");
  EXPECT_EQ(jni.text(next()), u"b\n");
  EXPECT_EQ(next(), nullptr);
  EXPECT_FALSE(exists("out.txt") || exists("in.txt")) << "removed at the end of the output";
}

}  // namespace
