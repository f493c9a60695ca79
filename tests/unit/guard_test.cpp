// The guard across processes and the clean-up at the end of a run, with
// the C library's flock and unlinkat interposed in this test program: they
// pass through to the C library unless a case asks for a lock error, and
// each removal is noted with whether the guard was held at that moment.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_slot.h"
#include "analysis_state.h"
#include "static_state.h"
#include "case_name.h"
#include "fake_jni.h"
#include "library_state_test.h"
#include "lock_holder.h"

extern "C" jint JNICALL Java_Quendrix_initAnalysis(JNIEnv*, jobject);
extern "C" jint JNICALL Java_Quendrix_makeAnalysis(JNIEnv*, jobject, jstring);
extern "C" jstring JNICALL Java_Quendrix_getAnalysisResult(JNIEnv*, jobject);

namespace {

int lockError = 0;  // flock fails with this error, when not 0
int unlinkError = 0;  // unlinkat fails with this error, when not 0
struct Removal {
  std::string name;
  bool guarded;
};
std::vector<Removal> removals;

}  // namespace

extern "C" int flock(int descriptor, int operation) {
  if (lockError != 0) {
    errno = lockError;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
  return real(descriptor, operation);
}

extern "C" int unlinkat(int folder, const char* name, int flags) {
  removals.push_back({name, staticState()->run.inputLock.held});
  if (unlinkError != 0) {
    errno = unlinkError;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, "unlinkat"));
  return real(folder, name, flags);
}

namespace {

const std::string kFixture = QUENDRIX_FIXTURE_PATH;

class Guard : public LibraryStateTest {
 protected:
  void TearDown() override {
    lockError = 0;
    unlinkError = 0;
    LibraryStateTest::TearDown();
  }
  std::string run(const std::string& mode, const std::string& workFiles, int expectedResult) {
    setCommandLine(kFixture + " " + mode + " " + workFiles);
    ::testing::internal::CaptureStdout();
    const int result = Java_Quendrix_makeAnalysis(jni.env(), nullptr, jni.string(u"text"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, expectedResult);
    return printed;
  }
  std::vector<std::u16string> drain() {
    std::vector<std::u16string> lines;
    while (jstring line = Java_Quendrix_getAnalysisResult(jni.env(), nullptr)) lines.push_back(FakeJni::text(line));
    return lines;
  }
  FakeJni jni;
};

TEST_F(Guard, AtTheEndTheOutputAndErrorGoFirstTheInputLastAndTheGuardAfterThem) {
  EXPECT_EQ(run("echo", "-i in.txt -o out.txt -e err.txt", 1), "");
  removals.clear();
  EXPECT_EQ(drain(), std::vector<std::u16string>{u"text"});
  // err.txt was never written: there is nothing to remove.
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].name, "out.txt");
  EXPECT_EQ(removals[1].name, "in.txt");
  for (const Removal& removal : removals) EXPECT_TRUE(removal.guarded) << removal.name;
  EXPECT_FALSE(staticState()->run.inputLock.held);
}

TEST_F(Guard, TheErrorFileGoesBeforeTheInput) {
  EXPECT_EQ(run("save err.txt", "-i in.txt -o out.txt -e err.txt", 1), "");
  removals.clear();
  drain();
  ASSERT_EQ(removals.size(), 3u);
  EXPECT_EQ(removals[0].name, "out.txt");
  EXPECT_EQ(removals[1].name, "err.txt");
  EXPECT_EQ(removals[2].name, "in.txt");
}

struct WorkPathCase {
  const char* shows;
  const char* name;
  bool needsRoot;
};

class WorkPathsThatAreNoFiles : public Guard, public ::testing::WithParamInterface<WorkPathCase> {};

// What a work path names that is no regular file stays as it is, before the
// run and at the end of the output alike.
TEST_P(WorkPathsThatAreNoFiles, AreNeverRemoved) {
  const WorkPathCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  std::filesystem::create_directory("folder");
  ASSERT_EQ(mknod("device", S_IFCHR | 0666, makedev(1, 3)) == 0, c.needsRoot || geteuid() == 0);
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  std::filesystem::create_directory_symlink("folder", "link-to-folder");
  std::filesystem::create_symlink("fifo", "link-to-fifo");
  struct stat before;
  ASSERT_EQ(lstat(c.name, &before), 0);
  EXPECT_EQ(run("echo", std::string("-i in.txt -o out.txt -e ") + c.name, 1), "");
  drain();
  struct stat after;
  ASSERT_EQ(lstat(c.name, &after), 0) << c.shows;
  EXPECT_EQ(after.st_mode, before.st_mode) << c.shows;
  EXPECT_EQ(after.st_rdev, before.st_rdev) << c.shows;
}

const WorkPathCase workPathCases[] = {
    {"a device", "device", true},
    {"a FIFO", "fifo", false},
    {"a folder", "folder", false},
    {"a link to a folder", "link-to-folder", false},
    {"a link to a FIFO", "link-to-fifo", false},
};

INSTANTIATE_TEST_SUITE_P(Table, WorkPathsThatAreNoFiles, ::testing::ValuesIn(workPathCases), CaseName());

TEST_F(Guard, ALinkToARegularFileGoesButNotTheFileItNames) {
  writeFile("kept.txt", "kept");
  std::filesystem::create_symlink("kept.txt", "link.txt");
  EXPECT_EQ(run("echo", "-i in.txt -o out.txt -e link.txt", 1), "");
  drain();
  EXPECT_FALSE(std::filesystem::is_symlink("link.txt"));
  EXPECT_EQ(readFile("kept.txt"), "kept");
}

TEST_F(Guard, ARunWithoutAnOutputLetsTheGuardGoAtOnceAndLeavesItsFiles) {
  EXPECT_EQ(run("fail lexicon-missing", "-i in.txt -o out.txt -e err.txt", 1), "");
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(staticState()->run.inputLock.held);
  LockHolder other("in.txt");
  EXPECT_TRUE(other.taken()) << "another process may run at once";
  EXPECT_TRUE(exists("in.txt"));
  EXPECT_EQ(readFile("err.txt"), "lexicon-missing\n");
  writeFile("out.txt", "written later\n");
  EXPECT_TRUE(drain().empty()) << "no later request hands back an output for that run";
}

TEST_F(Guard, AFileSystemWithoutLocksRunsUnguarded) {
  for (const int error : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    lockError = error;
    EXPECT_EQ(run("echo", "-i in.txt -o out.txt -e err.txt", 1), "") << error;
    EXPECT_EQ(drain(), std::vector<std::u16string>{u"text"}) << error;
  }
}

TEST_F(Guard, AnyOtherLockErrorFailsTheRunAndSaysWhy) {
  lockError = EIO;
  EXPECT_EQ(run("echo", "-i in.txt -o out.txt -e err.txt", 0),
            "Input file lock failed: \"in.txt\": Input/output error\n");
  EXPECT_FALSE(exists("in.txt"));
  EXPECT_TRUE(drain().empty());
}

// A first line of trelk.ini that does not fit: its cut would name files that
// nobody meant (here sub/wo for sub/world.txt), so nothing runs and nothing
// is touched.
TEST_F(Guard, ATrelkIniLineLongerThanTheLimitRunsNothingAndTouchesNothing) {
  std::filesystem::create_directory("sub");
  writeFile("sub/wo", "someone's file");
  std::string line = kFixture + " echo";
  const std::string options = " -i in.txt -o out.txt -e sub/wo";
  line += std::string(259 - line.size() - options.size(), ' ') + options;
  ASSERT_EQ(line.size(), 259u);
  writeFile("trelk.ini", line + "rld.txt\n");
  EXPECT_EQ(Java_Quendrix_initAnalysis(jni.env(), nullptr), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Java_Quendrix_makeAnalysis(jni.env(), nullptr, jni.string(u"text")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Command line in trelk.ini longer than 259 bytes\n");
  EXPECT_EQ(readFile("sub/wo"), "someone's file");
  EXPECT_FALSE(exists("in.txt"));
  // 259 bytes and a line end, LF or CR LF, fit.
  for (const char* end : {"\n", "\r\n"}) {
    writeFile("trelk.ini", line + end);
    EXPECT_EQ(Java_Quendrix_initAnalysis(jni.env(), nullptr), 0);
    EXPECT_FALSE(staticState()->settings.commandLineTooLong);
    EXPECT_EQ(std::string(staticState()->settings.commandLine), line);
  }
  // An instance whose folder holds such a trelk.ini is not made.
  writeFile("trelk.ini", line + "rld.txt\n");
  RunSlot* instance = nullptr;
  SystemError error{};
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(makeInstance(InstanceSettings{here.c_str(), nullptr, 0, nullptr, 0}, &instance, &error), OPEN_LONG_COMMAND_LINE);
  EXPECT_EQ(instance, nullptr);
}

// One run of an instance on text, to the end of its output: the reason, and
// the output in *output.
FailureReason runInstance(RunSlot* instance, const std::string& text, std::string* output) {
  TextSource source{static_cast<std::int32_t>(text.size()), false,
                    [](void* context, std::int32_t from, std::int32_t count, char* into) {
                      std::memcpy(into, static_cast<const std::string*>(context)->data() + from,
                                  static_cast<std::size_t>(count));
                      return true;
                    },
                    const_cast<std::string*>(&text)};
  output->clear();
  FailureReason reason = beginWithInstance(instance, source, nullptr, 1);
  if (reason != REASON_NONE) return reason;
  awaitInstanceRun(instance, 1, StopCheck{});
  reason = finishWithInstance(instance);
  if (reason != REASON_NONE) return reason;
  const char* bytes = nullptr;
  for (long got; (got = readInstanceOutput(instance, 4096, &bytes)) > 0;) {
    output->append(bytes, static_cast<std::size_t>(got));
  }
  return REASON_NONE;
}

// A work file that an instance's run could not remove is the instance's
// own, and its next run writes over it; a file of the user's fails the run
// and is left as it is.
TEST_F(Guard, WhatAnInstancesRunLeftIsItsOwnAndAFileOfTheUsersIsRefused) {
  const std::string here = std::filesystem::current_path().string();
  const std::string line = kFixture + " copy -i in.txt -o out.txt -e err.txt";
  RunSlot* instance = nullptr;
  SystemError error{};
  ASSERT_EQ(makeInstance(InstanceSettings{here.c_str(), line.c_str(), 0, nullptr, 0}, &instance, &error), OPEN_MADE);
  setInstanceRefusesFoundFiles(instance, true);
  std::string output;
  unlinkError = EACCES;
  ASSERT_EQ(runInstance(instance, "left", &output), REASON_NONE) << instanceFailure(instance);
  unlinkError = 0;
  EXPECT_TRUE(exists("in.txt") && exists("out.txt")) << "left behind";
  EXPECT_EQ(runInstance(instance, "again", &output), REASON_NONE) << instanceFailure(instance);
  EXPECT_EQ(output, "<text>\nagain\n</text>\n");
  EXPECT_FALSE(exists("in.txt") || exists("out.txt"));
  for (const char* name : {"in.txt", "out.txt", "err.txt"}) {
    writeFile(name, "the user's\n");
    EXPECT_EQ(runInstance(instance, "x", &output), std::string(name) == "in.txt" ? REASON_INPUT : REASON_OUTPUT);
    EXPECT_NE(std::string(instanceFailure(instance)).find("\"" + std::string(name) + "\" is there already"),
              std::string::npos)
        << instanceFailure(instance);
    EXPECT_EQ(readFile(name), "the user's\n");
    EXPECT_FALSE(exists(std::string(name) == "in.txt" ? "out.txt" : "in.txt")) << name << ": nothing written";
    std::remove(name);
  }
  // A run that fails before its text is written leaves every file as it was.
  writeFile("out.txt", "the user's\n");
  writeFile("err.txt", "the user's\n");
  lockError = EIO;
  EXPECT_EQ(runInstance(instance, "x", &output), REASON_INPUT) << instanceFailure(instance);
  lockError = 0;
  EXPECT_EQ(readFile("out.txt"), "the user's\n");
  EXPECT_EQ(readFile("err.txt"), "the user's\n");
  EXPECT_FALSE(exists("in.txt"));
  std::remove("out.txt");
  std::remove("err.txt");
  freeInstance(instance);
}

}  // namespace
