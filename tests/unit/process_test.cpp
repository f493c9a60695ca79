#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "case_name.h"
#include "emulation.h"
#include "process.h"
#include "process_posix.h"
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

// Sets a signal's disposition for the life of the guard.
class Disposition {
 public:
  Disposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &previous_);
  }
  ~Disposition() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_;
};

void caught(int) {}

TEST(SpawnAttributes, ResetExactlyTheIgnoredSignalsAndEmptyTheMask) {
  const Disposition hangUp(SIGHUP, SIG_IGN);
  const Disposition pipe(SIGPIPE, SIG_IGN);
  const Disposition user(SIGUSR1, caught);
  const Disposition terminate(SIGTERM, SIG_DFL);
  posix_spawnattr_t attributes;
  ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
  ASSERT_EQ(prepareSpawnAttributes(&attributes), 0);
  sigset_t reset;
  sigset_t mask;
  short flags = 0;
  ASSERT_EQ(posix_spawnattr_getsigdefault(&attributes, &reset), 0);
  ASSERT_EQ(posix_spawnattr_getsigmask(&attributes, &mask), 0);
  ASSERT_EQ(posix_spawnattr_getflags(&attributes, &flags), 0);
  posix_spawnattr_destroy(&attributes);

  EXPECT_EQ(sigismember(&reset, SIGHUP), 1);
  EXPECT_EQ(sigismember(&reset, SIGPIPE), 1);
  // exec resets a caught signal by itself; a default one needs nothing
  EXPECT_EQ(sigismember(&reset, SIGUSR1), 0);
  EXPECT_EQ(sigismember(&reset, SIGTERM), 0);
  // glibc before 2.24 fails the child at a signal it cannot reset
  EXPECT_EQ(sigismember(&reset, SIGKILL), 0);
  EXPECT_EQ(sigismember(&reset, SIGSTOP), 0);
  for (int reserved = 32; reserved < SIGRTMIN; ++reserved) {
    EXPECT_NE(sigismember(&reset, reserved), 1) << "reserved signal " << reserved;
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_NE(sigismember(&mask, signal), 1) << "blocked signal " << signal;
  }
  EXPECT_EQ(flags & (POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
            POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

class ChildStart : public ScratchDirTest {
 protected:
  // Runs the fixture's report and returns its line that starts with key.
  std::string reported(const std::string& key) {
    std::string commandLine = kFixture + " report -o report.txt";
    EXPECT_EQ(runProcessToEnd(commandLine.data()), 0);
    const std::string report = readFile("report.txt");
    const std::size_t at = report.find(key + " ");
    if (at == std::string::npos) return "(no " + key + " in the report)";
    return report.substr(at, report.find('\n', at) - at);
  }
};

TEST_F(ChildStart, SignalsTheHostIgnoresReachTheAnalyserAtTheirDefault) {
  const Disposition hangUp(SIGHUP, SIG_IGN);
  const Disposition pipe(SIGPIPE, SIG_IGN);
  EXPECT_EQ(reported("ignored-signals"), "ignored-signals none");
}

// A descriptor at or above the soft limit of open files cannot be named in
// a close action; where the descriptors are closed one by one, it must not
// fail the start.
TEST_F(ChildStart, ADescriptorAboveTheSoftLimitDoesNotFailTheStart) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = 300;
  ASSERT_EQ(dup2(STDERR_FILENO, high), high);
  rlimit lowered = limit;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::string commandLine = kFixture + " report -o report.txt";
  const int result = runProcessToEnd(commandLine.data());
  setrlimit(RLIMIT_NOFILE, &limit);
  close(high);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(exists("report.txt"));
}

}  // namespace
