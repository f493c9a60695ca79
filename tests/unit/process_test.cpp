#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "case_name.h"
#include "emulation.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

const std::string kFixture = QUENDRIX_FIXTURE_PATH;

struct ProcessCase {
  const char* shows;
  std::string commandLine;
  int expected;            // what runProcessToEnd returns
  bool needsExecFailure;   // the error comes from a failed exec
};

class RunProcessToEnd : public ScratchDirTest,
                        public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(RunProcessToEnd, GivesZeroOnceEndedOrTheExactError) {
  const ProcessCase& c = GetParam();
  if (c.needsExecFailure) SKIP_UNLESS_EXEC_FAILURES_ARE_REPORTED();
  writeFile("not-executable", "#!/bin/sh\n");
  std::filesystem::create_directory("folder");
  std::string commandLine = c.commandLine;
  EXPECT_EQ(runProcessToEnd(commandLine.data()), c.expected) << c.shows;
  EXPECT_EQ(commandLine, c.commandLine) << "the command line is left as it was";
}

const ProcessCase processCases[] = {
    {"ends normally", kFixture + " none", 0, false},
    {"exit code is not an error", kFixture + " exit 3", 0, false},
    {"killed by a signal is not an error", kFixture + " kill", 0, false},
    {"missing program", "quendrix-no-such-program -i in.txt", ENOENT, true},
    {"missing program by path", "./no-such-program", ENOENT, true},
    {"file without the execute bit", "./not-executable", EACCES, true},
    {"folder", "./folder", EACCES, true},
    {"empty command line", "", PROCESS_NO_PROGRAM, false},
    {"blanks only", " \t  ", PROCESS_NO_PROGRAM, false},
    {"too long to split", kFixture + " none " + std::string(2000, 'x'), E2BIG, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RunProcessToEnd, ::testing::ValuesIn(processCases), CaseName());

}  // namespace
