#include <gtest/gtest.h>
#include <jni.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <string>

#include "analysis_state.h"
#include "static_state.h"
#include "case_name.h"
#include "emulation.h"
#include "fake_jni.h"
#include "library_state_test.h"
#include "lock_holder.h"

extern "C" jint JNICALL Java_Quendrix_makeAnalysis(JNIEnv*, jobject, jstring);
extern "C" jint JNICALL Java_Quendrix_setAnalysisTimeLimit(JNIEnv*, jobject, jint);
extern "C" jint JNICALL Java_Quendrix_getAnalysisExitStatus(JNIEnv*, jobject);
extern "C" jstring JNICALL Java_Quendrix_getAnalysisResult(JNIEnv*, jobject);

namespace {

const std::string kFixture = QUENDRIX_FIXTURE_PATH;

std::string framed(const std::string& text) { return "<text>\n" + text + "\n</text>\n"; }

// While it lives, this process may write no file past FILE_SIZE_LIMIT bytes: a
// longer write fails with EFBIG instead of raising SIGXFSZ. The limit is this
// process's own, where a device such as /dev/full is one file for the whole
// machine, which every other test process would lock as well.
class FileSizeLimit {
 public:
  static constexpr rlim_t FILE_SIZE_LIMIT = 4096;  // room for any message
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = FILE_SIZE_LIMIT;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    savedAction_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*savedAction_)(int) = SIG_DFL;
};

// A text whose input file is longer than the FileSizeLimit allows.
const std::u16string kTooLongText(2 * FileSizeLimit::FILE_SIZE_LIMIT, u'x');

struct NarrowingCase {
  const char* shows;
  std::u16string text;
  std::string bytes;
};

class Narrowing : public LibraryStateTest,
                  public ::testing::WithParamInterface<NarrowingCase> {};

TEST_P(Narrowing, WritesEachCodeUnitAsItsLowByteBetweenTheMarkers) {
  const NarrowingCase& c = GetParam();
  FakeJni jni;
  setCommandLine(kFixture + " none -i in.txt");
  EXPECT_EQ(Java_Quendrix_makeAnalysis(jni.env(), nullptr, jni.string(c.text)), 1);
  EXPECT_EQ(readFile("in.txt"), framed(c.bytes)) << c.shows;
}

const NarrowingCase narrowingCases[] = {
    {"empty text", u"", ""},
    {"ASCII", u"Hello, world", "Hello, world"},
    {"markup is not escaped", u"<a>&amp;</text>", "<a>&amp;</text>"},
    {"Latin-1", u"caf\u00e9 \u00ff", "caf\xe9 \xff"},
    {"above U+00FF keeps the low byte", u"\u0141\u20ac", "\x41\xac"},
    {"U+010A becomes a line end", u"a\u010ab", "a\nb"},
    {"line ends pass unchanged", u"a\r\nb\n", "a\r\nb\n"},
    {"U+0000 is written, not an end", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    {"U+0100 and U+4E00 are zero bytes", u"x\u0100y\u4e00z", std::string("x\0y\0z", 5)},
    {"surrogate pair gives two bytes", u"\U0001F600", std::string("\x3d\x00", 2)},
    {"0x1A is an ordinary byte", u"a\u001ab", "a\x1a" "b"},
};

INSTANTIATE_TEST_SUITE_P(Table, Narrowing, ::testing::ValuesIn(narrowingCases), CaseName());

class AnalysisRun : public LibraryStateTest {
 protected:
  // Runs makeAnalysis on text and returns what it printed on standard output.
  std::string run(const std::u16string& text, int expectedResult) {
    ::testing::internal::CaptureStdout();
    const int result = Java_Quendrix_makeAnalysis(jni.env(), nullptr, jni.string(text));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, expectedResult);
    return printed;
  }
  FakeJni jni;
};

TEST_F(AnalysisRun, RunsTheAnalyserToItsEnd) {
  setCommandLine(kFixture + " copy -i in.txt -o out.txt -e err.txt");
  EXPECT_EQ(run(u"one two", 1), "");
  EXPECT_EQ(readFile("out.txt"), framed("one two"));
  EXPECT_STREQ(staticState()->run.inputPath, "in.txt");
  EXPECT_STREQ(staticState()->run.outputPath, "out.txt");
  EXPECT_STREQ(staticState()->run.errorPath, "err.txt");
}

TEST_F(AnalysisRun, ExitCodeAndSignalsAreNotLookedAt) {
  for (const char* mode : {" exit 7", " kill", " none"}) {
    setCommandLine(kFixture + mode + " -i in.txt -o out.txt");
    EXPECT_EQ(run(u"x", 1), "") << mode;
    EXPECT_FALSE(exists("out.txt")) << mode;
  }
}

TEST_F(AnalysisRun, BeforeAnyInitTheInputFileCannotBeNamed) {
  EXPECT_EQ(run(u"text", 0), "Input file error");
}

TEST_F(AnalysisRun, InputFileThatCannotBeOpenedIsReported) {
  for (const char* commandLine :
       {"prog -o out.txt", "prog -i", "prog -i no/such/dir/in.txt", "prog -i ."}) {
    setCommandLine(commandLine);
    EXPECT_EQ(run(u"text", 0), "Input file error") << commandLine;
  }
}

TEST_F(AnalysisRun, InputFileThatCannotBeWrittenWholeIsReported) {
  // The file opens, then a write fails: the analyser is not started.
  setCommandLine("quendrix-no-such-program -i in.txt");
  const FileSizeLimit limit;
  EXPECT_EQ(run(kTooLongText, 0), "Input file error");
  EXPECT_EQ(run(std::u16string(100000, u'x'), 0), "Input file error");
}

TEST_F(AnalysisRun, ProgramThatCannotBeStartedIsReported) {
  SKIP_UNLESS_EXEC_FAILURES_ARE_REPORTED();
  writeFile("not-executable", "#!/bin/sh\n");
  const std::string commandLines[] = {
      "quendrix-no-such-program -i in.txt",
      "./not-executable -i in.txt",
      "-i in.txt",  // the first word is taken as the program
      ".  -i in.txt",
  };
  for (const std::string& commandLine : commandLines) {
    setCommandLine(commandLine);
    EXPECT_EQ(run(u"kept", 0), "CreateProcess failed: \"" + commandLine + "\"\n");
    EXPECT_EQ(readFile("in.txt"), framed("kept")) << commandLine;
  }
}

TEST_F(AnalysisRun, CommandLineOfBlanksOnlyNamesNoInputFile) {
  // No program word, but an input path would still be needed: the input check
  // comes first, so a command line of blanks gives the input message.
  setCommandLine(" \t ");
  EXPECT_EQ(run(u"x", 0), "Input file error");
}

TEST_F(AnalysisRun, ClosesAResultStreamLeftOpenAndRemovesTheEarlierOutput) {
  writeFile("old.txt", "a\nb\n");
  writeFile("old-errors.txt", "e\n");
  staticState()->output.stream = std::fopen("old.txt", "r");
  // The input file opens, so the run gets as far as writing the input.
  setCommandLine("prog -i in.txt -o old.txt -e old-errors.txt");
  const FileSizeLimit limit;
  EXPECT_EQ(run(kTooLongText, 0), "Input file error");
  EXPECT_EQ(staticState()->output.stream, nullptr);
  EXPECT_FALSE(exists("old.txt"));
  EXPECT_FALSE(exists("old-errors.txt"));
  // After a run that gave 0 there is nothing to read until the next run.
  EXPECT_STREQ(staticState()->run.outputPath, "");
}

TEST_F(AnalysisRun, NullTextOrUnreadableCharactersTouchNoFileButEndTheEarlierOutput) {
  struct {
    const char* shows;
    bool nullText, failNewByteArray, failGetBytes;
  } const rows[] = {
      {"null text", true, false, false},
      {"no array for the chunks", false, true, false},
      {"characters that cannot be had", false, false, true},
  };
  for (const auto& row : rows) {
    writeFile("old.txt", "a\n");
    staticState()->output.stream = std::fopen("old.txt", "r");
    std::strcpy(staticState()->run.outputPath, "old.txt");
    setCommandLine(kFixture + " none -i in.txt -o out.txt");
    jni.exceptionPending = false;
    jni.failNewByteArray = row.failNewByteArray;
    jni.failGetBytes = row.failGetBytes;
    const jstring text = row.nullText ? nullptr : jni.string(u"x");
    EXPECT_EQ(Java_Quendrix_makeAnalysis(jni.env(), nullptr, text), 0) << row.shows;
    EXPECT_EQ(jni.liveArrays, 0) << row.shows;
    EXPECT_EQ(staticState()->output.stream, nullptr) << row.shows;
    EXPECT_STREQ(staticState()->run.outputPath, "") << row.shows;
    EXPECT_STREQ(staticState()->run.inputPath, "") << row.shows;
    EXPECT_TRUE(exists("old.txt")) << row.shows;
    EXPECT_FALSE(exists("in.txt")) << row.shows;
  }
}

TEST_F(AnalysisRun, LongTextIsWrittenWhole) {
  // Longer than one narrowing chunk, with a zero code unit at a chunk border
  // (the first chunk holds the opening marker's 7 bytes too).
  const std::size_t length = static_cast<std::size_t>(INPUT_CHUNK) + 100000;
  const std::size_t border = static_cast<std::size_t>(INPUT_CHUNK) - 7;
  std::u16string text(length, u'q');
  text[border] = u'\u0100';
  std::string bytes(length, 'q');
  bytes[border] = '\0';
  setCommandLine(kFixture + " none -i in.txt");
  EXPECT_EQ(run(text, 1), "");
  EXPECT_EQ(readFile("in.txt"), framed(bytes));
}

// A text of n code units that takes in every low byte and many high ones.
std::u16string pattern(std::size_t n) {
  std::u16string text(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(i * 7919 + i / 256);
  return text;
}

std::string lowBytes(const std::u16string& text) {
  std::string bytes(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  return bytes;
}

struct ChunkCase {
  const char* shows;
  std::size_t length;
};

class Chunks : public LibraryStateTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, TheInputFileHoldsEveryCodeUnitsLowByteAcrossChunkBorders) {
  const std::u16string text = pattern(GetParam().length);
  FakeJni jni;
  setCommandLine(kFixture + " none -i in.txt");
  EXPECT_EQ(Java_Quendrix_makeAnalysis(jni.env(), nullptr, jni.string(text)), 1);
  EXPECT_EQ(readFile("in.txt"), framed(lowBytes(text))) << GetParam().shows;
}

// The file is written a chunk of bytes at a time: the first holds the
// opening marker (7 bytes) and the text's start, and the closing marker (9
// bytes) goes with the text's end where there is room for it.
constexpr std::size_t kChunk = static_cast<std::size_t>(INPUT_CHUNK);
constexpr std::size_t kFirst = kChunk - 7;  // text units in the first chunk
const ChunkCase chunkCases[] = {
    {"one unit", 1},
    {"first chunk full with the closing marker", kFirst - 9},
    {"closing marker one byte past the first chunk", kFirst - 8},
    {"text one short of the first chunk", kFirst - 1},
    {"text fills the first chunk", kFirst},
    {"text one past the first chunk", kFirst + 1},
    {"text fills exactly three chunks", kFirst + 2 * kChunk},
    {"several chunks and a part", 4 * kChunk + 123},
};

INSTANTIATE_TEST_SUITE_P(Table, Chunks, ::testing::ValuesIn(chunkCases), CaseName());

TEST_F(AnalysisRun, EveryCodeUnitOverSeveralChunks) {
  std::u16string text;
  for (std::size_t round = 0; round <= 3 * kChunk / 0x10000; ++round) {
    for (std::size_t unit = 0; unit <= 0xFFFF; ++unit) text += static_cast<char16_t>(unit);
  }
  setCommandLine(kFixture + " none -i in.txt");
  EXPECT_EQ(run(text, 1), "");
  EXPECT_EQ(readFile("in.txt"), framed(lowBytes(text)));
}

TEST_F(AnalysisRun, AChunkThatCannotBeFetchedStopsTheRunAndLeavesNoCutText) {
  setCommandLine(kFixture + " copy -i in.txt -o out.txt");
  jni.failGetBytesFrom = 2;  // the first two chunks are written, the third fails
  EXPECT_EQ(run(pattern(3 * kChunk), 0), "");
  EXPECT_TRUE(jni.exceptionPending);
  EXPECT_FALSE(exists("in.txt"));
  EXPECT_FALSE(exists("out.txt"));  // the analyser was not started
}

TEST_F(AnalysisRun, AtTheLimitTheRunFailsWithItsMessageAndLeavesOnlyTheInput) {
  EXPECT_EQ(Java_Quendrix_setAnalysisTimeLimit(jni.env(), nullptr, 300), 0);
  setCommandLine(kFixture + " family pids.txt -i in.txt -o out.txt -e err.txt");
  writeFile("err.txt", "earlier\n");
  EXPECT_EQ(run(u"x", 0), "Time limit exceeded: \"" + kFixture +
                              " family pids.txt -i in.txt -o out.txt -e err.txt\"\n");
  EXPECT_EQ(readFile("in.txt"), framed("x"));
  EXPECT_FALSE(exists("out.txt")) << "the partial output is removed";
  EXPECT_FALSE(exists("err.txt"));
  EXPECT_EQ(Java_Quendrix_getAnalysisResult(jni.env(), nullptr), nullptr);
  EXPECT_EQ(Java_Quendrix_getAnalysisExitStatus(jni.env(), nullptr), -1);
}

TEST_F(AnalysisRun, TheExitStatusIsTheLastRunsAndKnownOnlyAfterARunThatRan) {
  EXPECT_EQ(Java_Quendrix_getAnalysisExitStatus(jni.env(), nullptr), -1) << "no run yet";
  setCommandLine(kFixture + " exit 7 -i in.txt");
  run(u"x", 1);
  EXPECT_EQ(Java_Quendrix_getAnalysisExitStatus(jni.env(), nullptr), 7);
  setCommandLine("prog -i no/such/folder/in.txt");
  run(u"x", 0);
  EXPECT_EQ(Java_Quendrix_getAnalysisExitStatus(jni.env(), nullptr), -1) << "a run that gave 0";
  // A negative limit changes nothing: the slow analyser still runs to its end.
  EXPECT_EQ(Java_Quendrix_setAnalysisTimeLimit(jni.env(), nullptr, 0), 0);
  EXPECT_EQ(Java_Quendrix_setAnalysisTimeLimit(jni.env(), nullptr, -1), -1);
  setCommandLine(kFixture + " late 300 -i in.txt -o out.txt");
  run(u"x", 1);
  EXPECT_EQ(Java_Quendrix_getAnalysisExitStatus(jni.env(), nullptr), 0);
}

TEST_F(AnalysisRun, OneFileForInputAndOutputStaysTheLockedFile) {
  setCommandLine(kFixture + " none -i same.txt -o same.txt");
  EXPECT_EQ(run(u"x", 1), "");
  EXPECT_EQ(readFile("same.txt"), framed("x"));
  // The output is not read yet: another process must find the folder busy.
  LockHolder other("same.txt");
  EXPECT_FALSE(other.taken());
}

// The run's wait for the analyser is interrupted by a signal whose handler
// does not ask for restarted calls: it must wait on to the analyser's end.
TEST_F(AnalysisRun, AnInterruptedWaitWaitsOnToTheAnalysersEnd) {
  static volatile sig_atomic_t alarms = 0;
  alarms = 0;
  struct sigaction action {};
  action.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: waitpid fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 100 * 1000;  // again and again during the analyser's 600 ms
  timer.it_interval.tv_usec = 100 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  setCommandLine(kFixture + " late 600 -i in.txt -o out.txt");
  const std::string printed = run(u"x", 1);

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  // Writing the input and starting the analyser take a few milliseconds:
  // every alarm but perhaps the last came while the run waited.
  EXPECT_GE(alarms, 2);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(readFile("out.txt"), "late\n");
}

}  // namespace
