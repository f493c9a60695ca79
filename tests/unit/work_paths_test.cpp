/*
 * Checks how a command line's work file names are found, renamed for a numbered run and put into
 * the static state. Two tables each feed one parameterised test, so a new case is a new row; the
 * plain tests cover what a table of strings can't show, such as bytes past a value or a
 * destination left untouched. Only the last test works on the shared static state, which it resets
 * before and after; the others keep to local buffers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analysis_state.h"
#include "static_state.h"
#include "work_paths.h"
#include "case_name.h"

namespace {

struct OptionCase {
  const char* shows;
  const char* commandLine;
  const char* option;
  const char* expected;
};

// The buffer starts zeroed, so a missing option and an empty value both come back as "". Only the
// test with "kept" in its destination tells the two apart.
std::string extract(const char* commandLine, const char* option) {
  char destination[PATH_BUFFER_SIZE] = {};
  extractOptionValue(destination, commandLine, option);
  return destination;
}

class ExtractOptionValue : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ExtractOptionValue, TakesTheWordAfterTheFirstQualifyingOccurrence) {
  const OptionCase& c = GetParam();
  EXPECT_EQ(extract(c.commandLine, c.option), c.expected) << c.shows;
}

// An occurrence qualifies when a space, a tab or the end of the line follows it; what stands
// before it doesn't matter. In "run-o -o out.txt" the first "-o" is the tail of the program's
// name, so the value is the next word, "-o" itself.
const OptionCase optionCases[] = {
    {"default output", "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt", "-o", "out.txt"},
    {"default input skips -ib", "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt", "-i", "in.txt"},
    {"default error", "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt", "-e", "err.txt"},
    {"option at the very end", "prog -o", "-o", ""},
    {"option followed only by blanks", "prog -o   ", "-o", ""},
    {"tab separates", "prog -o\tout.txt", "-o", "out.txt"},
    {"mixed run of blanks", "prog -o \t \tout.txt rest", "-o", "out.txt"},
    {"glued value does not count", "prog -oout.txt -o real.txt", "-o", "real.txt"},
    {"first occurrence wins", "prog -o first.txt -o second.txt", "-o", "first.txt"},
    {"case-sensitive", "prog -I in.txt", "-i", ""},
    {"longer word does not count", "prog -ie x -i in.txt", "-i", "in.txt"},
    {"value is simply the next word", "prog -e -i in.txt", "-e", "-i"},
    {"no quoting", "prog -i \"my file.txt\"", "-i", "\"my"},
    {"end of a longer word counts", "x-o out.txt", "-o", "out.txt"},
    {"program name ending in the option", "run-o -o out.txt", "-o", "-o"},
    {"missing option", "prog -i in.txt", "-o", ""},
    {"empty command line", "", "-o", ""},
    {"LF is not a blank", "prog -o out.txt\n", "-o", "out.txt\n"},
    {"CR is not a blank", "prog -o\rx -o y", "-o", "y"},
    {"absolute path", "prog -o /tmp/a/out.txt", "-o", "/tmp/a/out.txt"},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtractOptionValue, ::testing::ValuesIn(optionCases), CaseName());

// In "-ix" an x follows "-i", so nothing qualifies and not even a terminator may be written.
TEST(ExtractOptionValue, LeavesTheDestinationAloneWhenTheOptionIsMissing) {
  char destination[PATH_BUFFER_SIZE] = "kept";
  extractOptionValue(destination, "prog -ix", "-i");
  EXPECT_STREQ(destination, "kept");
}

TEST(ExtractOptionValue, WritesTheValueAndItsTerminatorAndNothingBeyond) {
  // Up to the longest value that a full command line (259 bytes) can hold
  // with the words around it; a copy past the value would bring " -x" in.
  for (const std::size_t length : {std::size_t{1}, std::size_t{7}, PATH_BUFFER_SIZE - 1 - 6}) {
    // The 6 taken off the greatest length is "-o " and " -x", three bytes each: 253 + 6 = 259.
    const std::string value(length, 'v');
    const std::string commandLine = "-o " + value + " -x";
    char destination[PATH_BUFFER_SIZE];
    // A filler other than zero also shows a stray zero written past the terminator, as padding
    // would do.
    std::memset(destination, 0x7F, sizeof destination);
    // Keeps the buffer a valid string if nothing is extracted, so that the comparison fails
    // instead of reading past the end.
    destination[0] = '\0';
    extractOptionValue(destination, commandLine.c_str(), "-o");
    EXPECT_EQ(std::string(destination), value);
    for (std::size_t i = length + 1; i < PATH_BUFFER_SIZE; ++i) {
      ASSERT_EQ(destination[i], 0x7F) << "byte " << i << " after a value of " << length;
    }
  }
}

struct RunCase {
  const char* shows;
  const char* commandLine;
  int run;
  RunRename expected;
  const char* renamed;  // the line after it, as it stays where renaming fails
};

class RenameWorkFilesForRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(RenameWorkFilesForRun, GivesEachWorkFileTheRunsNumberBeforeItsExtension) {
  const RunCase& c = GetParam();
  char line[PATH_BUFFER_SIZE] = {};
  std::strcpy(line, c.commandLine);
  EXPECT_EQ(renameWorkFilesForRun(line, PATH_BUFFER_SIZE - 1, c.run), c.expected);
  EXPECT_STREQ(line, c.renamed);
}

// Must stay above the table, which keeps pointers into it. With "-2" added it would take 261
// bytes, more than the line buffer holds.
const std::string longest = "a -i " + std::string(254, 'n');  // 259 bytes

// The number goes before the last dot of the name's last part: "err.txt.gz" gives "err.txt-2.gz".
// A dot in a folder, as in "/w/d.x/in", or at the name's start, as in ".hidden", begins no
// extension, so the number goes at the end.
const RunCase runCases[] = {
    {"three files", "a -i in.txt -o out.txt -e sub/err", 2, RunRename::RENAMED, "a -i in-2.txt -o out-2.txt -e sub/err-2"},
    {"blanks, a dotted folder, a glued option kept", "a -ib x -i  /w/d.x/in -o\tout.txt", 3, RunRename::RENAMED,
     "a -ib x -i  /w/d.x/in-3 -o\tout-3.txt"},
    {"one file for two options", "a -i same.txt -o same.txt", 2, RunRename::RENAMED, "a -i same-2.txt -o same-2.txt"},
    {"input after output", "a -o x -i in", 12, RunRename::RENAMED, "a -o x-12 -i in-12"},
    {"a leading dot, two extensions", "a -i .hidden -e err.txt.gz", 2, RunRename::RENAMED, "a -i .hidden-2 -e err.txt-2.gz"},
    {"the first run keeps its names", "a -i in.txt -o out.txt", 1, RunRename::RENAMED, "a -i in.txt -o out.txt"},
    // "-o" takes "-i" for its file; renamed, "-i" would find no file of its own.
    {"names that would move", "a -o -i in", 2, RunRename::MOVED, "a -o -i in"},
    {"too long renamed", longest.c_str(), 2, RunRename::TOO_LONG, longest.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Table, RenameWorkFilesForRun, ::testing::ValuesIn(runCases), CaseName());

// The capacity counts the terminator: 13 + 2 + 1 fills the 16 bytes exactly, while 14 + 2 + 1 = 17
// is refused.
TEST(WorkFileOfRun, RenamesUpToTheCapacityAndNoFurther) {
  char into[16];
  std::memset(into, 0x7F, sizeof into);
  EXPECT_TRUE(workFileOfRun("abcdefghijk.t", 13, 2, into, sizeof into));  // 15 bytes and the zero
  EXPECT_STREQ(into, "abcdefghijk-2.t");
  EXPECT_FALSE(workFileOfRun("abcdefghijkl.t", 14, 2, into, sizeof into));
  EXPECT_TRUE(workFileOfRun("sub.d/name", 10, 10, into, sizeof into));
  EXPECT_STREQ(into, "sub.d/name-10");
}

TEST(DeriveWorkPaths, ClearsAllThreePathsBeforeTakingThemAfresh) {
  resetStaticState();
  // Filled to the last byte, without a terminator, so that anything left of an earlier path shows.
  std::memset(staticState()->run.inputPath, 'x', PATH_BUFFER_SIZE);
  std::memset(staticState()->run.outputPath, 'x', PATH_BUFFER_SIZE);
  std::memset(staticState()->run.errorPath, 'x', PATH_BUFFER_SIZE);
  // One case for each path: a value, an option at the end without one, and no "-e" at all. As
  // extraction leaves the destination alone for a missing option, only the clearing can empty the
  // error path.
  std::strcpy(staticState()->settings.commandLine, "prog -i a -o");
  deriveWorkPaths(staticState());
  EXPECT_STREQ(staticState()->run.inputPath, "a");
  EXPECT_STREQ(staticState()->run.outputPath, "");
  EXPECT_STREQ(staticState()->run.errorPath, "");
  // Starts at 2, past the "a" and its terminator in the input path.
  for (std::size_t i = 2; i < PATH_BUFFER_SIZE; ++i) {
    ASSERT_EQ(staticState()->run.inputPath[i], 0) << i;
    ASSERT_EQ(staticState()->run.outputPath[i], 0) << i;
    ASSERT_EQ(staticState()->run.errorPath[i], 0) << i;
  }
  resetStaticState();
}

}  // namespace
