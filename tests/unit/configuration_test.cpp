/*
 * Checks how the command line is settled from the first line of trelk.ini, or from a built-in
 * default when that line is empty or the file is missing. The table writes one file per row and
 * calls loadCommandLine directly; the later tests go through the JNI entry points to see what
 * repeated calls and a finalAnalysis leave in the shared static state.
 */
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "analysis_state.h"
#include "static_state.h"
#include "configuration.h"
#include "case_name.h"
#include "library_state_test.h"

extern "C" jint JNICALL Java_Quendrix_initAnalysis(JNIEnv*, jobject);
extern "C" jint JNICALL Java_Quendrix_finalAnalysis(JNIEnv*, jobject);

namespace {

// Must match the library's built-in default byte for byte.
const std::string kDefault = "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt";

struct ConfigurationCase {
  // Also becomes part of the test's name through CaseName, with each character that is not a
  // letter or digit turned into an underscore.
  const char* shows;
  std::string fileBytes;  // what trelk.ini holds
  // 1 when the line came from the file, 0 when the default was installed.
  int expectedResult;
  std::string expectedCommandLine;
};

class LoadCommandLine : public LibraryStateTest,
                        public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(LoadCommandLine, SettlesTheCommandLine) {
  const ConfigurationCase& c = GetParam();
  writeFile("trelk.ini", c.fileBytes);
  // Fills the buffer with non-zero bytes, so that the zeros checked below can only come from the
  // load itself.
  std::memset(staticState()->settings.commandLine, 'x', PATH_BUFFER_SIZE);
  EXPECT_EQ(loadCommandLine(staticState()), c.expectedResult) << c.shows;
  EXPECT_EQ(std::string(staticState()->settings.commandLine), c.expectedCommandLine) << c.shows;
  // The whole rest of the buffer must be zero, not just the terminator: for "first -i a" that is
  // every byte from index 10 on.
  for (std::size_t i = c.expectedCommandLine.size(); i < PATH_BUFFER_SIZE; ++i) {
    ASSERT_EQ(staticState()->settings.commandLine[i], 0) << c.shows << " byte " << i;
  }
}

// Rows with a zero byte give std::string an explicit length, since a plain literal would stop
// there: "prog -i a", the zero, "tail" and LF make 15. In the last long row, 258 bytes and the CR
// come to the 259 that a cut line keeps, yet the CR must still go.
const ConfigurationCase configurationCases[] = {
    {"empty file", "", 0, kDefault},
    {"line with LF", "zurevoro -x -i a.txt -o b.txt\n", 1, "zurevoro -x -i a.txt -o b.txt"},
    {"line with CR LF", "zurevoro -x -i a.txt -o b.txt\r\n", 1, "zurevoro -x -i a.txt -o b.txt"},
    {"no line end", "zurevoro -x -i a.txt -o b.txt", 1, "zurevoro -x -i a.txt -o b.txt"},
    {"only the first line", "first -i a\nsecond -i b\n", 1, "first -i a"},
    {"blank first line gives the default", "\n", 0, kDefault},
    {"CR LF first line gives the default", "\r\nprog -i a\n", 0, kDefault},
    {"a lone CR inside stays", "prog\r-i a\n", 1, "prog\r-i a"},
    {"zero byte ends the line", std::string("prog -i a\0tail\n", 15), 1, "prog -i a"},
    {"leading zero byte gives the default", std::string("\0prog\n", 6), 0, kDefault},
    {"long line cut at 259 bytes", std::string(300, 'a') + "\n", 1, std::string(259, 'a')},
    {"259 bytes then LF", std::string(259, 'b') + "\n", 1, std::string(259, 'b')},
    {"258 bytes then CR LF", std::string(258, 'c') + "\r\n", 1, std::string(258, 'c')},
    {"trailing blanks are kept", "prog -i a  \n", 1, "prog -i a  "},
};

INSTANTIATE_TEST_SUITE_P(Table, LoadCommandLine, ::testing::ValuesIn(configurationCases), CaseName());

class InitAnalysis : public LibraryStateTest {};

TEST_F(InitAnalysis, WithoutAFileInstallsTheDefault) {
  EXPECT_EQ(loadCommandLine(staticState()), 0);
  EXPECT_EQ(std::string(staticState()->settings.commandLine), kDefault);
}

TEST_F(InitAnalysis, EachCallSettlesTheCommandLineAfresh) {
  writeFile("trelk.ini", "one -i a\n");
  // The result is 0 here although a file was loaded, where loadCommandLine gives 1, so only the
  // buffer tells which line was taken.
  EXPECT_EQ(Java_Quendrix_initAnalysis(nullptr, nullptr), 0);
  EXPECT_STREQ(staticState()->settings.commandLine, "one -i a");
  writeFile("trelk.ini", "two\n");
  EXPECT_EQ(Java_Quendrix_initAnalysis(nullptr, nullptr), 0);
  EXPECT_STREQ(staticState()->settings.commandLine, "two");
  // With the file gone the default must return, rather than the line loaded before.
  std::filesystem::remove("trelk.ini");
  EXPECT_EQ(Java_Quendrix_initAnalysis(nullptr, nullptr), 0);
  EXPECT_EQ(std::string(staticState()->settings.commandLine), kDefault);
}

TEST_F(InitAnalysis, TouchesNothingButTheCommandLine) {
  std::strcpy(staticState()->run.inputPath, "i");
  std::strcpy(staticState()->run.outputPath, "o");
  std::strcpy(staticState()->run.errorPath, "e");
  writeFile("out", "x\n");
  staticState()->output.stream = std::fopen("out", "r");
  std::FILE* stream = staticState()->output.stream;
  Java_Quendrix_initAnalysis(nullptr, nullptr);
  EXPECT_EQ(Java_Quendrix_finalAnalysis(nullptr, nullptr), 0);
  EXPECT_STREQ(staticState()->run.inputPath, "i");
  EXPECT_STREQ(staticState()->run.outputPath, "o");
  EXPECT_STREQ(staticState()->run.errorPath, "e");
  // Compares the pointer alone: the stream must be neither replaced nor set to null by the two
  // calls.
  EXPECT_EQ(staticState()->output.stream, stream);
}

}  // namespace
