#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_name.h"
#include "emulation.h"
#include "keeper.h"
#include "process.h"
#include "process_posix.h"
#include "scratch_dir.h"
#include "system_functions.h"

// The process whose copies may not call the C library's sigaction, or 0.
// A preloaded library may put its own in its place (the JVM's libjsig, whose
// sigaction takes a lock that another of the host's threads may hold at the
// moment of the copy, so that the copy would wait for ever, and the host's
// thread with it): here the copy ends at once with 97 instead.
static pid_t trappedHost = 0;

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
  if (trappedHost != 0 && getpid() != trappedHost) _exit(97);
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
  return real(signal, action, previous);
}

namespace {

// The family's child leaves its group and session where the keeper ends
// all that a program started; without it, only the group is reached.
std::string awayWhereKept() { return keeperInUse() && subreapersWork() ? " away" : ""; }


const std::string kFixture = QUENDRIX_FIXTURE_PATH;

// Runs commandLine without a time limit; the start's result.
int runToEnd(std::string commandLine) {
  ProcessEnd end{};
  return runProcessToEnd(commandLine.data(), 0, &end);
}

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
  writeFile("no-interpreter", "exit 0\n");
  std::filesystem::permissions("no-interpreter", std::filesystem::perms::owner_all);
  std::filesystem::create_directory("folder");
  std::string commandLine = c.commandLine;
  ProcessEnd end{};
  EXPECT_EQ(runProcessToEnd(commandLine.data(), 0, &end), c.expected) << c.shows;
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
    {"a script without its interpreter line", "./no-interpreter", ENOEXEC, true},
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

TEST(SpawnAttributes, ResetTheIgnoredSignalsButNoneThatCannotBeResetAndEmptyTheMask) {
  const Disposition hangUp(SIGHUP, SIG_IGN);
  const Disposition pipe(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
  ASSERT_EQ(prepareSpawnAttributes(&attributes, false), 0);
  sigset_t reset;
  sigset_t mask;
  short flags = 0;
  ASSERT_EQ(posix_spawnattr_getsigdefault(&attributes, &reset), 0);
  ASSERT_EQ(posix_spawnattr_getsigmask(&attributes, &mask), 0);
  ASSERT_EQ(posix_spawnattr_getflags(&attributes, &flags), 0);
  posix_spawnattr_destroy(&attributes);

  EXPECT_EQ(sigismember(&reset, SIGHUP), 1);
  EXPECT_EQ(sigismember(&reset, SIGPIPE), 1);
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
    EXPECT_EQ(runToEnd(commandLine), 0);
    const std::string report = readFile("report.txt");
    const std::size_t at = report.find(key + " ");
    if (at == std::string::npos) return "(no " + key + " in the report)";
    return report.substr(at, report.find('\n', at) - at);
  }
};

// The host's own start copies the host (where it takes a pid descriptor):
// the copy resets the signals as posix_spawn does, through the kernel, and
// never calls a sigaction that a preloaded library may have replaced.
TEST_F(ChildStart, TheStartsCopyOfTheHostCallsNoReplaceableSigaction) {
  const Disposition hangUp(SIGHUP, SIG_IGN);
  trappedHost = getpid();
  const std::string report = reported("ignored-signals");
  trappedHost = 0;
  EXPECT_EQ(report, "ignored-signals none");
}

TEST_F(ChildStart, SignalsTheHostIgnoresReachTheAnalyserAtTheirDefault) {
  const Disposition hangUp(SIGHUP, SIG_IGN);
  const Disposition pipe(SIGPIPE, SIG_IGN);
  EXPECT_EQ(reported("ignored-signals"), "ignored-signals none");
}

TEST_F(ChildStart, TheHighestDescriptorAllowedIsNotInherited) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // As a JVM, which raises its limit to the hard one, may hold it.
  const rlim_t cap = 1 << 20;
  const rlim_t top = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap ? cap : limit.rlim_max;
  const int high = static_cast<int>(top) - 1;
  rlimit raised = limit;
  raised.rlim_cur = top;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(dup2(STDERR_FILENO, high), high);  // inheritable: no close-on-exec
  const std::string extra = reported("extra-fds");
  close(high);
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(extra, "extra-fds none") << "descriptor " << high;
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
  const int result = runToEnd(commandLine);
  setrlimit(RLIMIT_NOFILE, &limit);
  close(high);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(exists("report.txt"));
}

// Each way of closing the descriptors that the child must not get: the C
// library's addclosefrom, close actions for what /proc/self/fd lists, and
// probing every number below the limit.
struct ClosingWay {
  const char* shows;
  bool closeFrom;
  bool listing;
};

class ClosingWays : public ChildStart, public ::testing::WithParamInterface<ClosingWay> {};

TEST_P(ClosingWays, LeaveTheChildNoDescriptorOfTheHost) {
  const ClosingWay& way = GetParam();
  SystemFunctions functions = lookedUpSystemFunctions();
  if (way.closeFrom && functions.addCloseFrom == nullptr) GTEST_SKIP() << "no addclosefrom in this C library";
  if (!way.closeFrom) functions.addCloseFrom = nullptr;
  if (!way.listing) functions.descriptorListing = nullptr;
  functions.keeper = false;  // the host's own start, whose closing this is
  replaceSystemFunctions(&functions);
  const int inheritable = dup(STDERR_FILENO);  // no close-on-exec
  ASSERT_GE(inheritable, 0);
  const std::string extra = reported("extra-fds");
  close(inheritable);
  replaceSystemFunctions(nullptr);
  EXPECT_EQ(extra, "extra-fds none") << way.shows << ", descriptor " << inheritable;
}

const ClosingWay closingWays[] = {
    {"addclosefrom", true, true},
    {"what /proc/self/fd lists", false, true},
    {"probing", false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ClosingWays, ::testing::ValuesIn(closingWays), CaseName());

}  // namespace

namespace {

// Whether the process is gone: not there, or a zombie that its new parent
// has yet to reap. Waits for it a minute at most, since a killed process
// takes a moment to end, a long one on a loaded machine or under qemu.
bool goneSoon(long pid) {
  for (int tries = 0; tries < 6000; ++tries) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string state(std::istreambuf_iterator<char>(in), {});
    const std::size_t close = state.rfind(')');
    if (state.empty() || (close != std::string::npos && state.substr(close + 2, 1) == "Z")) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Runs the fixture's family under a time limit, made four times longer
// (from 300 ms to 19.2 s) until the limit came after the family had written
// its numbers, which on a loaded machine or under qemu it may not have: the
// start's result, with *end and the family's numbers (0 where none came).
int runFamilyPastItsNumbers(std::string commandLine, ProcessEnd* end, long* parent, long* child) {
  int started = 0;
  for (int limit = 300; limit <= 19200; limit *= 4) {
    std::remove("pids.txt");
    *end = ProcessEnd{};
    started = runProcessToEnd(commandLine.data(), limit, end);
    *parent = 0;
    *child = 0;
    std::ifstream("pids.txt") >> *parent >> *child;
    if (started != 0 || (*parent > 0 && *child > 0)) break;
  }
  return started;
}

struct EndCase {
  const char* shows;
  std::string mode;
  int timeLimit;
  ProcessEnd expected;
};

class ProcessEnds : public ScratchDirTest, public ::testing::WithParamInterface<EndCase> {};

bool neverWanted(void*) { return false; }

// Each row three times: a plain start, one under a watch in a folder of its
// own, whose wait does not reap the program until the watch lets it go, and
// one under a watch whose wait asks a stop check (that never asks for the
// end) in slices.
TEST_P(ProcessEnds, TellHowTheProgramEnded) {
  const EndCase& c = GetParam();
  for (const int way : {0, 1, 2}) {
    const bool watched = way > 0;
    std::string commandLine = kFixture + " " + c.mode;
    ProcessWatch watch{};
    ASSERT_EQ(initProcessWatch(&watch), 0);
    ProcessOptions options{};
    options.timeLimit = c.timeLimit;
    options.folder.descriptor = -1;
    options.watch = watched ? &watch : nullptr;
    if (way == 2) options.stopCheck = StopCheck{neverWanted, nullptr};
    ProcessEnd end{};
    ASSERT_EQ(runProcess(commandLine.data(), options, &end), 0) << c.shows;
    EXPECT_FALSE(end.interrupted) << c.shows;
    EXPECT_EQ(end.timedOut, c.expected.timedOut) << c.shows << " watched " << watched;
    EXPECT_EQ(end.statusKnown, c.expected.statusKnown) << c.shows << " watched " << watched;
    EXPECT_FALSE(end.cancelled) << c.shows;
    if (c.expected.statusKnown) {
      EXPECT_EQ(end.status, c.expected.status) << c.shows << " watched " << watched;
      EXPECT_EQ(end.signal, c.expected.signal) << c.shows << " watched " << watched;
    }
    destroyProcessWatch(&watch);
  }
}

const EndCase endCases[] = {
    {"exit 0", "exit 0", 0, {false, true, 0, 0, false, false, false}},
    {"exit 3", "exit 3", 0, {false, true, 3, 0, false, false, false}},
    {"exit 255", "exit 255", 0, {false, true, 255, 0, false, false, false}},
    {"killed by SIGKILL", "kill", 0, {false, true, 128 + SIGKILL, SIGKILL, false, false, false}},
    {"exit 3 within a limit", "exit 3", 60000, {false, true, 3, 0, false, false, false}},
    {"killed within a limit", "kill", 60000, {false, true, 128 + SIGKILL, SIGKILL, false, false, false}},
    {"slow but within its limit", "sleep 300", 60000, {false, true, 0, 0, false, false, false}},
    {"stopped at the limit", "sleep 60000", 200, {true, false, 0, 0, false, false, false}},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcessEnds, ::testing::ValuesIn(endCases), CaseName());

// Open files given as its standard streams are the program's 0, 1 and 2,
// through the keeper and without it alike.
TEST_F(ChildStart, GivenStreamsAreTheProgramsStandardInputOutputAndError) {
  writeFile("in.txt", "one two\n");
  std::FILE* in = std::fopen("in.txt", "rb");
  std::FILE* out = std::fopen("out.txt", "wb");
  std::FILE* err = std::fopen("err.txt", "wb");
  ASSERT_TRUE(in != nullptr && out != nullptr && err != nullptr);
  ProcessOptions options;
  options.streams[0] = in;
  options.streams[1] = out;
  options.streams[2] = err;
  std::string commandLine = "/bin/sh -c 'tr a-z A-Z; echo oops >&2'";
  char* words[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                   const_cast<char*>("tr a-z A-Z; echo oops >&2"), nullptr};
  options.words = words;
  ProcessEnd end{};
  EXPECT_EQ(runProcess(commandLine.data(), options, &end), 0);
  for (std::FILE* file : {in, out, err}) std::fclose(file);
  EXPECT_EQ(readFile("out.txt"), "ONE TWO\n");
  EXPECT_EQ(readFile("err.txt"), "oops\n");
}

TEST_F(ChildStart, UnderALimitTheProgramLeadsAGroupOfItsOwn) {
  EXPECT_EQ(reported("process-group"), "process-group host");
  std::string commandLine = kFixture + " report -o report.txt";
  ProcessEnd end{};
  ASSERT_EQ(runProcessToEnd(commandLine.data(), 60000, &end), 0);
  const std::string report = readFile("report.txt");
  EXPECT_NE(report.find("process-group own\n"), std::string::npos) << report;
}

TEST_F(ChildStart, AtTheLimitTheProgramAndAllItStartedAreKilled) {
  ProcessEnd end{};
  long parent = 0;
  long child = 0;
  ASSERT_EQ(runFamilyPastItsNumbers(kFixture + " family pids.txt" + awayWhereKept(), &end, &parent, &child), 0);
  EXPECT_TRUE(end.timedOut);
  ASSERT_GT(parent, 0);
  ASSERT_GT(child, 0);
  // The analyser is reaped: no zombie of it is left behind.
  EXPECT_EQ(readFile("/proc/" + std::to_string(parent) + "/stat"), "");
  EXPECT_TRUE(goneSoon(child)) << "the analyser's own child still runs";
  kill(static_cast<pid_t>(child), SIGKILL);  // should it have survived, it must not hang the run
}

// The host's own child is reaped by the kernel unseen; the keeper's child is
// the keeper's to reap, whatever the host does with SIGCHLD.
// Without a pid descriptor from the start nothing would keep the child's
// number its own: no start then.
TEST_F(ChildStart, AHostThatIgnoresSigchldGetsAWholeWaitAndThroughTheKeeperTheStatus) {
  const Disposition ignored(SIGCHLD, SIG_IGN);
  for (const int timeLimit : {0, 60000}) {
    std::string commandLine = kFixture + " late 200 -o out.txt";
    ProcessEnd end{};
    const int started = runProcessToEnd(commandLine.data(), timeLimit, &end);
    if (!keeperInUse() && !ownStartsTakeDescriptors()) {
      EXPECT_EQ(started, PROCESS_NO_SAFE_STOP) << timeLimit;
      EXPECT_FALSE(std::filesystem::exists("out.txt")) << "nothing started, limit " << timeLimit;
      continue;
    }
    EXPECT_EQ(started, 0) << timeLimit;
    EXPECT_FALSE(end.timedOut) << timeLimit;
    EXPECT_EQ(end.statusKnown, keeperInUse()) << timeLimit;
    if (end.statusKnown) {
      EXPECT_EQ(end.status, 0) << timeLimit;
    }
    EXPECT_EQ(readFile("out.txt"), "late\n") << "the wait lasted to the end, limit " << timeLimit;
    std::filesystem::remove("out.txt");
  }
}

}  // namespace

namespace {

// Whether the kernel signals the group that a process leads through the
// process's pid descriptor (Linux 6.9): this process's own, with no signal.
bool groupsThroughDescriptors() {
  const int own = systemFunctions().openPidDescriptor(getpid());
  if (own < 0) return false;
  const long sent = syscall(424 /* pidfd_send_signal */, own, 0, nullptr, 1U << 2 /* PIDFD_SIGNAL_PROCESS_GROUP */);
  const bool known = sent == 0 || errno != EINVAL;
  close(own);
  return known;
}

// With SIGCHLD ignored the kernel may reap the program at any moment, after
// which its number and its group's may be another's: the limit still ends
// it, and its group where the group is named by the program itself (the
// keeper's child, or a pid descriptor's on Linux 6.9), never by number.
TEST_F(ChildStart, WithSigchldIgnoredTheLimitEndsTheProgramAndWhereItCanItsGroup) {
  const Disposition ignored(SIGCHLD, SIG_IGN);
  ProcessEnd end{};
  long parent = 0;
  long child = 0;
  const int started = runFamilyPastItsNumbers(kFixture + " family pids.txt" + awayWhereKept(), &end, &parent, &child);
  if (!keeperInUse() && !ownStartsTakeDescriptors()) {
    EXPECT_EQ(started, PROCESS_NO_SAFE_STOP);
    return;
  }
  ASSERT_EQ(started, 0);
  EXPECT_TRUE(end.timedOut);
  ASSERT_GT(parent, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(goneSoon(parent)) << "the analyser still runs";
  if (keeperInUse() || groupsThroughDescriptors()) {
    EXPECT_TRUE(goneSoon(child)) << "the analyser's own child still runs";
  }
  kill(static_cast<pid_t>(child), SIGKILL);  // should it have survived, it must not hang the run
}

}  // namespace

#ifdef __linux__
namespace {

// What a container's seccomp filter may answer for the newer calls that the
// host's own starts use (0: the call is let through).
struct FilterCase {
  const char* shows;
  int clone3;             // clone3's error
  int pidfdSendSignal;    // pidfd_send_signal's error
  bool ignoresSigchld;    // the host ignores SIGCHLD: the kernel reaps its children unseen
};

#if defined(__x86_64__)
constexpr unsigned kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kFilterArch = AUDIT_ARCH_AARCH64;
#elif defined(__s390x__)
constexpr unsigned kFilterArch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kFilterArch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kFilterArch = AUDIT_ARCH_RISCV64;
#else
constexpr unsigned kFilterArch = 0;
#endif

// Has this thread, and all that it starts, get error for each call that the
// case refuses, as a container runtime's filter does: true once in force.
bool refuseCalls(const FilterCase& c) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const std::pair<unsigned, int> refused[] = {{435 /* clone3 */, c.clone3}, {424 /* pidfd_send_signal */, c.pidfdSendSignal}};
  for (const auto& call : refused) {
    if (call.second == 0) continue;
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.first, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(call.second)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

const FilterCase filterCases[] = {
    {"clone3_refused_as_unknown", ENOSYS, 0, false},
    {"clone3_refused_as_forbidden", EPERM, 0, false},
    {"signals_through_descriptors_forbidden", 0, EPERM, false},
    {"signals_through_descriptors_unknown", 0, ENOSYS, false},
    {"both_forbidden", EPERM, EPERM, false},
    {"clone3_forbidden_sigchld_ignored", EPERM, 0, true},
    {"signals_forbidden_sigchld_ignored", 0, EPERM, true},
};

class RefusingFilter : public ScratchDirTest, public ::testing::WithParamInterface<FilterCase> {};

// Without the keeper, under a filter that refuses clone3 or
// pidfd_send_signal (many container runtimes answer EPERM for calls newer
// than their lists), the host's own start still starts the program with its
// pid descriptor, and a stop (a limit's or a stop check's) still ends it
// and its group. Where the kernel reaps the host's children unseen and the
// filter refuses the signal through the descriptor, nothing could stop the
// program: then nothing starts.
TEST_P(RefusingFilter, TheHostsOwnStartStillStartsAndAStopStillEnds) {
  const FilterCase& c = GetParam();
  if (!execFailuresAreReported()) GTEST_SKIP() << "under emulation the filter would meet the emulator's own calls";
  if (kFilterArch == 0) GTEST_SKIP() << "no filter written for this architecture";
  if (!ownStartsTakeDescriptors()) GTEST_SKIP() << "the host's own starts take no pid descriptors here";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // A bound against a hang: a stop that ends nothing waits for ever.
    alarm(60);
    SystemFunctions own = systemFunctions();
    own.keeper = false;
    replaceSystemFunctions(&own);
    char text[64];
    if (c.ignoresSigchld) signal(SIGCHLD, SIG_IGN);
    if (!refuseCalls(c)) {
      std::snprintf(text, sizeof text, "filter %d", errno);
    } else {
      // Ended once the family has written its numbers, as a limit ends it,
      // with the limit itself far off.
      ProcessWatch watch{};
      ProcessOptions options{};
      options.folder.descriptor = -1;
      options.watch = &watch;
      options.ownGroup = true;
      options.timeLimit = 600000;
      options.stopCheck = StopCheck{[](void*) { return std::ifstream("pids.txt").peek() != EOF; }, nullptr};
      std::string commandLine = kFixture + " family pids.txt";
      ProcessEnd end{};
      const int started = initProcessWatch(&watch) == 0 ? runProcess(commandLine.data(), options, &end) : -1;
      std::snprintf(text, sizeof text, "started %d %d %d", started, end.interrupted ? 1 : 0,
                    ownStartsTakeDescriptors() ? 1 : 0);
    }
    const ssize_t written = write(report[1], text, std::strlen(text));
    _exit(written > 0 ? 0 : 1);
  }
  close(report[1]);
  std::string told;
  char chunk[64];
  ssize_t got;
  while ((got = read(report[0], chunk, sizeof chunk)) > 0) told.append(chunk, static_cast<std::size_t>(got));
  close(report[0]);
  int status = 0;
  waitpid(host, &status, 0);
  long parent = 0;
  long child = 0;
  std::istringstream(readFile("pids.txt")) >> parent >> child;
  if (told.rfind("filter ", 0) == 0) GTEST_SKIP() << "no seccomp filter here: " << told;
  if (c.ignoresSigchld && c.pidfdSendSignal != 0) {
    EXPECT_EQ(told, "started " + std::to_string(PROCESS_NO_SAFE_STOP) + " 0 1");
    EXPECT_FALSE(exists("pids.txt")) << "nothing started";
    if (parent > 0) kill(static_cast<pid_t>(parent), SIGKILL);
    if (child > 0) kill(static_cast<pid_t>(child), SIGKILL);
    return;
  }
  EXPECT_EQ(told, "started 0 1 1") << "(start's result, ended, still with descriptors)";
  ASSERT_GT(parent, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(goneSoon(parent)) << "the analyser still runs";
  // With SIGCHLD ignored its group is reached through the descriptor alone.
  if (!c.ignoresSigchld || groupsThroughDescriptors()) {
    EXPECT_TRUE(goneSoon(child)) << "the analyser's own child still runs";
  }
  // Should they have survived, they must not outlive the test.
  kill(static_cast<pid_t>(parent), SIGKILL);
  kill(static_cast<pid_t>(child), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusingFilter, ::testing::ValuesIn(filterCases), CaseName());

}  // namespace
#endif

// A start in a folder of its own: the C library's change of folder where
// it has one, the shell's where it has not (a QUENDRIX_CHDIR_FALLBACK build
// takes that way). Both must start the same program in the same folder and
// give the same errors.
class StartInFolder : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directory("a folder $(x) 'q' \"d\"");
    path_ = std::filesystem::absolute("a folder $(x) 'q' \"d\"").string();
    descriptor_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor_, 0);
  }
  void TearDown() override {
    close(descriptor_);
    ScratchDirTest::TearDown();
  }
  int start(std::string commandLine, ProcessEnd* end) {
    ProcessOptions options{};
    options.folder.descriptor = descriptor_;
    options.folder.path = path_.c_str();
    return runProcess(commandLine.data(), options, end);
  }
  std::string path_;
  int descriptor_ = -1;
};

TEST_F(StartInFolder, TheProgramRunsThereAndItsRelativeNamesAreThere) {
  ProcessEnd end{};
  ASSERT_EQ(start(kFixture + " report -o report.txt", &end), 0);
  EXPECT_EQ(end.status, 0);
  const std::string report = readFile(path_ + "/report.txt");
  EXPECT_NE(report.find("\ncwd " + path_ + "\n"), std::string::npos) << report;
  EXPECT_FALSE(exists("report.txt")) << "nothing in the caller's folder";
  // A program named with a slash is taken in the folder.
  writeFile(path_ + "/run.sh", "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(path_ + "/run.sh", std::filesystem::perms::owner_all);
  ASSERT_EQ(start("./run.sh", &end), 0);
  EXPECT_EQ(end.status, 5);
}

TEST_F(StartInFolder, GivesTheErrorsOfAStartInTheCallersFolder) {
  SKIP_UNLESS_EXEC_FAILURES_ARE_REPORTED();
  writeFile(path_ + "/not-executable", "#!/bin/sh\n");
  writeFile(path_ + "/no-interpreter", "exit 0\n");
  std::filesystem::permissions(path_ + "/no-interpreter", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(path_ + "/folder");
  ProcessEnd end{};
  EXPECT_EQ(start("quendrix-no-such-program -i in.txt", &end), ENOENT);
  EXPECT_EQ(start("./no-such-program", &end), ENOENT);
  EXPECT_EQ(start("./not-executable", &end), EACCES);
  EXPECT_EQ(start("./folder", &end), EACCES);
  EXPECT_EQ(start("./no-interpreter", &end), ENOEXEC);
}

namespace {

// A start in the caller's folder that watch may stop, leading a group of its own.
ProcessOptions stoppableBy(ProcessWatch* watch) {
  ProcessOptions options{};
  options.folder.descriptor = -1;
  options.watch = watch;
  options.ownGroup = true;
  return options;
}

}  // namespace

// A watch's stop ends the program that runs and keeps a later one from
// starting.
TEST_F(ChildStart, AStopFromAnotherThreadEndsTheProgramAndAllItStarted) {
  ProcessWatch watch{};
  ASSERT_EQ(initProcessWatch(&watch), 0);
  ProcessOptions options = stoppableBy(&watch);
  std::string commandLine = kFixture + " family pids.txt" + awayWhereKept();
  std::thread stopper([&watch] {
    while (readFile("pids.txt").find('\n') == std::string::npos) usleep(2000);
    stopProcess(&watch);
  });
  ProcessEnd end{};
  EXPECT_EQ(runProcess(commandLine.data(), options, &end), 0);
  stopper.join();
  EXPECT_TRUE(end.cancelled);
  EXPECT_FALSE(end.statusKnown);
  long parent = 0;
  long child = 0;
  std::istringstream(readFile("pids.txt")) >> parent >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(readFile("/proc/" + std::to_string(parent) + "/stat"), "") << "the program is reaped";
  EXPECT_TRUE(goneSoon(child)) << "the program's own child still runs";
  kill(static_cast<pid_t>(child), SIGKILL);
  std::string later = kFixture + " none";
  end = ProcessEnd{};
  EXPECT_EQ(runProcess(later.data(), options, &end), 0);
  EXPECT_TRUE(end.cancelled) << "nothing starts after a stop";
  destroyProcessWatch(&watch);
}

namespace {

// Asks for the end once the family's pids are written.
bool familyIsThere(void*) { return std::ifstream("pids.txt").peek() != EOF; }

}  // namespace

// A stop check that asks for the end ends the program and all it started,
// as a stop does, but keeps the watch open for the next start.
TEST_F(ChildStart, AStopCheckThatAsksForTheEndEndsTheProgramAndAllItStarted) {
  for (const int timeLimit : {0, 600000}) {
    std::remove("pids.txt");
    ProcessWatch watch{};
    ASSERT_EQ(initProcessWatch(&watch), 0);
    ProcessOptions options = stoppableBy(&watch);
    options.timeLimit = timeLimit;
    options.stopCheck = StopCheck{familyIsThere, nullptr};
    std::string commandLine = kFixture + " family pids.txt" + awayWhereKept();
    ProcessEnd end{};
    EXPECT_EQ(runProcess(commandLine.data(), options, &end), 0);
    EXPECT_TRUE(end.interrupted) << timeLimit;
    EXPECT_FALSE(end.timedOut || end.cancelled || end.statusKnown) << timeLimit;
    long parent = 0;
    long child = 0;
    std::istringstream(readFile("pids.txt")) >> parent >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(goneSoon(child)) << "the program's own child still runs";
    kill(static_cast<pid_t>(child), SIGKILL);
    std::remove("pids.txt");
    std::string later = kFixture + " exit 4";
    end = ProcessEnd{};
    EXPECT_EQ(runProcess(later.data(), options, &end), 0);
    EXPECT_FALSE(end.interrupted || end.cancelled) << "the next start goes on";
    EXPECT_EQ(end.status, 4);
    destroyProcessWatch(&watch);
  }
}
