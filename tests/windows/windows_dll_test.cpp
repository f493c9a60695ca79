// What Quendrix.dll does differently on Windows, as a Windows JVM sees it:
// loaded with LoadLibrary, its entry points found with GetProcAddress under
// their JNI names, and called through the tests' fake JNIEnv. Text streams
// (CR LF, 0x1A), exit codes, jobs and a host's death, the console, words
// and the waiter, devices and pipes in a work file's place, folders of any
// letters; the scenarios of every platform are the harness's
// (tests/harness).
#include <windows.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "fake_jni.h"
#include "scratch_dir.h"

namespace {

using IntEntry = jint(JNICALL*)(JNIEnv*, jobject);
using MakeEntry = jint(JNICALL*)(JNIEnv*, jobject, jstring);
using ResultEntry = jstring(JNICALL*)(JNIEnv*, jobject);
using LimitEntry = jint(JNICALL*)(JNIEnv*, jobject, jint);

// The folder that holds Quendrix.dll, zurevoro.exe and the fixture analyser.
std::string binDirectory() {
  char module[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
  std::string path(module, length);
  path = path.substr(0, path.find_last_of("\\/")) + "\\..\\..\\bin";
  char full[MAX_PATH];
  return std::string(full, GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr));
}

// The system's words for a GetLastError code, without the line end.
std::string systemWords(DWORD error) {
  char words[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, words,
                                sizeof words, nullptr);
  while (length > 0 && (words[length - 1] == '\n' || words[length - 1] == '\r' || words[length - 1] == ' ')) --length;
  return std::string(words, length);
}

// The starts that Quendrix.dll makes pass through the harness: its imports
// of CreateProcessA and CreateProcessW are pointed at the two below, which
// call the system's own and, when one fails, keep its GetLastError for the
// thread and write it to standard error beside the library's message (the
// static API's message names no system error; its words are fixed).
thread_local DWORD failedStartError = 0;

void noteFailedStart(const char* call, DWORD error) {
  failedStartError = error;
  std::fprintf(stderr, "harness: Quendrix.dll's %s failed, GetLastError %lu: %s\n", call,
               static_cast<unsigned long>(error), systemWords(error).c_str());
  std::fflush(stderr);
}

BOOL WINAPI watchedCreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                  LPVOID environment, LPCSTR folder, LPSTARTUPINFOA startup,
                                  LPPROCESS_INFORMATION started) {
  if (CreateProcessA(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                     folder, startup, started)) {
    return TRUE;
  }
  const DWORD error = GetLastError();
  noteFailedStart("CreateProcessA", error);
  SetLastError(error);
  return FALSE;
}

BOOL WINAPI watchedCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                  LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION started) {
  if (CreateProcessW(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                     folder, startup, started)) {
    return TRUE;
  }
  const DWORD error = GetLastError();
  noteFailedStart("CreateProcessW", error);
  SetLastError(error);
  return FALSE;
}

// Points the module's imports of KERNEL32's functions named in names at
// their replacements: how many were pointed.
int redirectImports(HMODULE module, const char* const* names, void* const* replacements, int count) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return 0;
  int pointed = 0;
  for (auto* imported = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       imported->Name != 0; ++imported) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + imported->Name), "KERNEL32.dll") != 0) continue;
    const auto* byName = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + imported->OriginalFirstThunk);
    auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imported->FirstThunk);
    for (; byName->u1.AddressOfData != 0; ++byName, ++address) {
      if (IMAGE_SNAP_BY_ORDINAL(byName->u1.Ordinal)) continue;
      const auto* named = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + byName->u1.AddressOfData);
      for (int i = 0; i < count; ++i) {
        if (std::strcmp(reinterpret_cast<const char*>(named->Name), names[i]) != 0) continue;
        DWORD was = 0;
        if (!VirtualProtect(&address->u1.Function, sizeof address->u1.Function, PAGE_READWRITE, &was)) continue;
        address->u1.Function = reinterpret_cast<ULONG_PTR>(replacements[i]);
        VirtualProtect(&address->u1.Function, sizeof address->u1.Function, was, &was);
        ++pointed;
      }
    }
  }
  return pointed;
}

struct Library {
  Library() {
    const std::string bin = binDirectory();
    module = LoadLibraryA((bin + "\\Quendrix.dll").c_str());
    if (module == nullptr) return;
    const char* const starts[] = {"CreateProcessA", "CreateProcessW"};
    void* const watched[] = {reinterpret_cast<void*>(watchedCreateProcessA),
                             reinterpret_cast<void*>(watchedCreateProcessW)};
    startsWatched = redirectImports(module, starts, watched, 2) == 2;
    init = entry<IntEntry>("Java_Quendrix_initAnalysis");
    make = entry<MakeEntry>("Java_Quendrix_makeAnalysis");
    result = entry<ResultEntry>("Java_Quendrix_getAnalysisResult");
    final = entry<IntEntry>("Java_Quendrix_finalAnalysis");
    setLimit = entry<LimitEntry>("Java_Quendrix_setAnalysisTimeLimit");
    exitStatus = entry<IntEntry>("Java_Quendrix_getAnalysisExitStatus");
    // The analysers are found by the system's search, through PATH.
    char path[32767];
    const DWORD got = GetEnvironmentVariableA("PATH", path, sizeof path);
    SetEnvironmentVariableA("PATH", (bin + ";" + std::string(path, got)).c_str());
    fixture = bin + "\\quendrix_fixture.exe";
  }
  template <typename T>
  T entry(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  HMODULE module = nullptr;
  IntEntry init = nullptr;
  MakeEntry make = nullptr;
  ResultEntry result = nullptr;
  IntEntry final = nullptr;
  LimitEntry setLimit = nullptr;
  IntEntry exitStatus = nullptr;
  bool startsWatched = false;
  std::string fixture;
};

Library& library() {
  static Library instance;
  return instance;
}

// The fixture's family (its pids in pids.txt) has ended within 10 s; what
// outlived its end is ended here, so that no test leaves it running.
void expectFamilyEnded(const char* what) {
  unsigned long parent = 0;
  unsigned long child = 0;
  std::FILE* file = std::fopen("pids.txt", "r");
  ASSERT_NE(file, nullptr);
  const int read = std::fscanf(file, "%lu %lu", &parent, &child);
  std::fclose(file);
  ASSERT_EQ(read, 2);
  for (const unsigned long pid : {parent, child}) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) continue;  // gone already
    const DWORD waited = WaitForSingleObject(process, 10000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "process " << pid << " outlived " << what;
    if (waited != WAIT_OBJECT_0) TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

class WindowsDll : public ScratchDirTest {
 protected:
  // Starts this harness again in the test's folder, running only the
  // (disabled) cases that filter names: a second process of the test.
  bool startHarness(const std::string& filter, PROCESS_INFORMATION* started) {
    char self[MAX_PATH];
    const std::string harness(self, GetModuleFileNameA(nullptr, self, MAX_PATH));
    std::string commandLine = "\"" + harness + "\" --gtest_also_run_disabled_tests --gtest_filter=" + filter;
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, dir_.string().c_str(),
                       &startup, started)) {
      return true;
    }
    const DWORD error = GetLastError();
    ADD_FAILURE() << "the harness could not start again, GetLastError " << error << ": " << systemWords(error);
    return false;
  }
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_NE(library().module, nullptr) << "Quendrix.dll did not load";
    ASSERT_TRUE(library().startsWatched) << "Quendrix.dll's starts could not be watched";
  }
  void TearDown() override {
    drain();  // no stream stays open into the next test
    ScratchDirTest::TearDown();
  }
  void configure(const std::string& iniBytes) {
    writeFile("trelk.ini", iniBytes);
    EXPECT_EQ(library().init(jni.env(), nullptr), 0);
  }
  int make(const std::u16string& text) {
    return library().make(jni.env(), nullptr, jni.string(text));
  }
  std::vector<std::u16string> drain() {
    std::vector<std::u16string> lines;
    while (jstring line = library().result(jni.env(), nullptr)) {
      lines.push_back(FakeJni::text(line));
    }
    return lines;
  }
  FakeJni jni;
};

// org.quendrix.Quendrix's natives are the same entry points under the other
// class name; the one jar's loader loads the DLL by its full path from a
// cache folder, which may hold spaces and letters beyond ASCII.
TEST_F(WindowsDll, LoadsFromAFolderWithSpacesAndNonAsciiLettersUnderBothClassNames) {
  const std::wstring folder = L"Cache \u00e9t\u00e9 \u4e2d\u6587";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::string bin = binDirectory();
  const std::wstring source(bin.begin(), bin.end());
  const std::wstring copy = folder + L"\\Quendrix.dll";
  ASSERT_TRUE(CopyFileW((source + L"\\Quendrix.dll").c_str(), copy.c_str(), FALSE));
  wchar_t full[MAX_PATH];
  ASSERT_GT(GetFullPathNameW(copy.c_str(), MAX_PATH, full, nullptr), 0u);
  HMODULE module = LoadLibraryW(full);
  ASSERT_NE(module, nullptr) << "LoadLibraryW failed: " << GetLastError();
  EXPECT_NE(module, library().module) << "a copy of its own, as a second class loader gets";
  for (const char* method : {"initAnalysis", "makeAnalysis", "getAnalysisResult", "finalAnalysis",
                             "setAnalysisTimeLimit", "getAnalysisExitStatus"}) {
    for (const std::string prefix : {"Java_Quendrix_", "Java_org_quendrix_Quendrix_"}) {
      EXPECT_NE(GetProcAddress(module, (prefix + method).c_str()), nullptr) << prefix << method;
    }
  }
  const auto init = reinterpret_cast<IntEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, "Java_org_quendrix_Quendrix_initAnalysis")));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(jni.env(), nullptr), 0);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(WindowsDll, InputFileHasCrLfLineEndsFromATrelkIniWrittenWithCrLf) {
  configure(library().fixture + " none -i in.txt\r\nsecond line\r\n");
  const char16_t text[] = u"a\nb\r\nc\u001a\0d";
  const char written[] = "<text>\r\na\r\nb\r\r\nc\x1a\0d\r\n</text>\r\n";
  EXPECT_EQ(make(std::u16string(text, sizeof text / sizeof text[0] - 1)), 1);
  EXPECT_EQ(readFile("in.txt"), std::string(written, sizeof written - 1));
}

struct OutputCase {
  const char* shows;
  const char* emit;  // bytes of the output file, as the fixture spells them
  std::vector<std::u16string> lines;
};

class TextStreamOutput : public WindowsDll,
                         public ::testing::WithParamInterface<OutputCase> {};

TEST_P(TextStreamOutput, ReadsAsTheCRuntimeReadsText) {
  const OutputCase& c = GetParam();
  configure(library().fixture + " emit " + c.emit + " -i in.txt -o out.txt -e err.txt\r\n");
  EXPECT_EQ(make(u"x"), 1);
  EXPECT_EQ(drain(), c.lines) << c.shows;
  EXPECT_FALSE(exists("out.txt")) << c.shows;
  EXPECT_FALSE(exists("in.txt")) << c.shows;
}

const OutputCase outputCases[] = {
    {"CR LF reads as LF", "61.0d.0a.62.0d.0a", {u"a\n", u"b\n"}},
    {"a lone CR is an ordinary byte", "61.0d.62.0d.0a", {u"a\rb\n"}},
    {"0x1A ends the output", "61.0d.0a.1a.62.0d.0a", {u"a\n"}},
    {"259 bytes then CR LF", "79*259.0d.0a", {std::u16string(259, u'y'), u"\n"}},
    {"258 bytes then CR LF", "79*258.0d.0a", {std::u16string(258, u'y') + u"\n"}},
    {"zero byte and the upper half", "00.e9.ff.0d.0a", {std::u16string(u"\0\u00e9\u00ff\n", 4)}},
    {"last line without a line end", "61.0d.0a.62", {u"a\n", u"b"}},
    {"empty output", ".", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, TextStreamOutput, ::testing::ValuesIn(outputCases), CaseName());

TEST_F(WindowsDll, AnInputFileThatCannotBeWrittenIsReported) {
  configure("prog -i no\\such\\folder\\in.txt\r\n");
  ::testing::internal::CaptureStdout();
  const int result = make(u"x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Input file error");
  EXPECT_EQ(result, 0);
}

// A start that fails says the static API's words alone; the harness has
// the system's error of it (see watchedCreateProcessA).
TEST_F(WindowsDll, AFailedStartLeavesItsSystemErrorWithTheHarness) {
  configure("no-such-analyser-program.exe -i in.txt -o out.txt\r\n");
  failedStartError = 0;
  ::testing::internal::CaptureStdout();
  const int result = make(u"x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CreateProcess failed: \"no-such-analyser-program.exe -i in.txt -o out.txt\"\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(failedStartError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << systemWords(failedStartError);
}

struct EndCase {
  const char* shows;
  const char* mode;
  int timeLimit;
  int result;
  int status;
};

class RunEnds : public WindowsDll, public ::testing::WithParamInterface<EndCase> {
 protected:
  void TearDown() override {
    library().setLimit(jni.env(), nullptr, 0);
    WindowsDll::TearDown();
  }
};

TEST_P(RunEnds, TellHowTheAnalyserEnded) {
  const EndCase& c = GetParam();
  configure(library().fixture + " " + c.mode + " -i in.txt -o out.txt\r\n");
  EXPECT_EQ(library().setLimit(jni.env(), nullptr, c.timeLimit), 0);
  EXPECT_EQ(make(u"x"), c.result) << c.shows;
  EXPECT_EQ(library().exitStatus(jni.env(), nullptr), c.status) << c.shows;
  EXPECT_TRUE(drain().empty()) << c.shows;
}

const EndCase endCases[] = {
    {"exit 0", "exit 0", 0, 1, 0},
    {"exit 3", "exit 3", 0, 1, 3},
    {"exit 255", "exit 255", 0, 1, 255},
    {"terminated with 9", "kill", 0, 1, 9},
    {"a limit longer than the run gives its status", "exit 3", 60000, 1, 3},
    {"stopped at the limit", "sleep 60000", 300, 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, RunEnds, ::testing::ValuesIn(endCases), CaseName());

TEST_F(WindowsDll, ANegativeLimitChangesNothing) {
  EXPECT_EQ(library().setLimit(jni.env(), nullptr, -1), -1);
  configure(library().fixture + " late 300 -i in.txt -o out.txt\r\n");
  EXPECT_EQ(make(u"x"), 1);
  EXPECT_EQ(drain(), std::vector<std::u16string>{u"late\n"});
}

// msvcrt opens files inheritable unless told otherwise: a program that the
// host starts with inherited handles while the output is open would hold
// the work files, and their removal at the end of the output would fail.
TEST_F(WindowsDll, AProgramStartedWithInheritedHandlesHoldsNoWorkFile) {
  configure(library().fixture + " echo -i in.txt -o out.txt -e err.txt\r\n");
  EXPECT_EQ(make(u"a\nb\n"), 1);
  jstring first = library().result(jni.env(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FakeJni::text(first), u"a\n");
  // The output stream is open now; the child outlives the rest of the test.
  std::string commandLine = library().fixture + " sleep 20000";
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &child))
      << "GetLastError " << GetLastError();
  const std::vector<std::u16string> rest = drain();
  EXPECT_FALSE(exists("out.txt"));
  EXPECT_FALSE(exists("in.txt"));
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(rest, std::vector<std::u16string>{u"b\n"});
}

// Two harness processes that share one work folder. Each is this harness
// started again on the peer case below, in the folder, with its own words.
TEST_F(WindowsDll, TwoProcessesInOneFolderNeverReadEachOthersTexts) {
  configure(library().fixture + " echo -i in.txt -o out.txt -e err.txt\r\n");
  std::vector<PROCESS_INFORMATION> peers;
  for (const char* words : {"alpha", "beta"}) {
    SetEnvironmentVariableA("QUENDRIX_PEER_WORDS", words);
    PROCESS_INFORMATION peer;
    ASSERT_TRUE(startHarness("WorkFolderPeer.*", &peer));
    peers.push_back(peer);
  }
  SetEnvironmentVariableA("QUENDRIX_PEER_WORDS", nullptr);
  for (PROCESS_INFORMATION& peer : peers) {
    EXPECT_EQ(WaitForSingleObject(peer.hProcess, 240000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(peer.hProcess, &code);
    EXPECT_EQ(code, 0u) << "a peer found a foreign line, a failed run or a wrong message";
    CloseHandle(peer.hThread);
    CloseHandle(peer.hProcess);
  }
  EXPECT_FALSE(exists("in.txt"));
  EXPECT_FALSE(exists("out.txt"));
}

// Run only as a peer of the case above, which starts it in the shared folder.
// Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR when
// two processes start programs at once on loaded cores: its server saw the
// new process end, with no exit code, before its start was done. A start
// that failed for that cause alone is said and tried again; any other
// failure fails the peer, its GetLastError written beside it.
TEST(WorkFolderPeer, DISABLED_RunsTextsOfItsOwnWords) {
  const char* words = std::getenv("QUENDRIX_PEER_WORDS");
  ASSERT_NE(words, nullptr);
  ASSERT_NE(library().module, nullptr);
  ASSERT_TRUE(library().startsWatched);
  FakeJni jni;
  library().init(jni.env(), nullptr);
  const std::string startFailed =
      "CreateProcess failed: \"" + library().fixture + " echo -i in.txt -o out.txt -e err.txt\"\n";
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  int busy = 0;
  int wineFailures = 0;
  for (int n = 0; n < 60; ++n) {
    const std::string text = std::string(words) + " run " + std::to_string(n) + "\n";
    const std::u16string wide(text.begin(), text.end());
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5000) << "text " << n << " never got through";
      failedStartError = 0;
      ::testing::internal::CaptureStdout();
      const int result = library().make(jni.env(), nullptr, jni.string(wide));
      const std::string printed = ::testing::internal::GetCapturedStdout();
      std::u16string lines;
      while (jstring line = library().result(jni.env(), nullptr)) lines += FakeJni::text(line);
      if (result == 1) {
        ASSERT_EQ(lines, wide);
        break;
      }
      ASSERT_EQ(lines, u"");
      if (wine && printed == startFailed && failedStartError == ERROR_INTERNAL_ERROR) {
        std::printf("peer %s: text %d: Wine's CreateProcess failed with ERROR_INTERNAL_ERROR; tried again\n", words, n);
        ASSERT_LT(++wineFailures, 10) << "Wine failed too many starts";
        continue;
      }
      ASSERT_EQ(printed, "Input file in use by another process: \"in.txt\"\n")
          << "the failed start's GetLastError: " << failedStartError << " (" << systemWords(failedStartError) << ")";
      ++busy;
      Sleep(1);
    }
  }
  std::printf("peer %s: 60 runs, %d busy, %d failed in Wine\n", words, busy, wineFailures);
}

// A host that dies while its analyser runs under a time limit: the job of
// the run closes with it, and ends the analyser with all it started.
// A host killed during its run, with and without a time limit, takes its
// analyser and all that one started with it.
TEST_F(WindowsDll, AHostThatDiesEndsItsAnalyserWithIt) {
  for (const char* peer : {"HostPeer.*WithALimit", "HostPeer.*WithoutALimit"}) {
    SCOPED_TRACE(peer);
    DeleteFileA("pids.txt");
    configure(library().fixture + " family pids.txt -i in.txt -o out.txt -e err.txt\r\n");
    PROCESS_INFORMATION host;
    ASSERT_TRUE(startHarness(peer, &host));
    for (int waited = 0; readFile("pids.txt").find('\n') == std::string::npos; waited += 5) {
      ASSERT_LT(waited, 60000) << "the host's analyser never started";
      Sleep(5);
    }
    TerminateProcess(host.hProcess, 9);
    WaitForSingleObject(host.hProcess, INFINITE);
    CloseHandle(host.hThread);
    CloseHandle(host.hProcess);
    expectFamilyEnded("its host");
  }
}

// Run only as the hosts of the case above, which kills them during their run.
void runAnAnalyserThatNeverEnds(int timeLimit) {
  ASSERT_NE(library().module, nullptr);
  FakeJni jni;
  library().init(jni.env(), nullptr);
  library().setLimit(jni.env(), nullptr, timeLimit);
  library().make(jni.env(), nullptr, jni.string(u"x"));
}

TEST(HostPeer, DISABLED_RunsAnAnalyserThatNeverEndsWithALimit) { runAnAnalyserThatNeverEnds(600000); }

TEST(HostPeer, DISABLED_RunsAnAnalyserThatNeverEndsWithoutALimit) { runAnAnalyserThatNeverEnds(0); }

TEST_F(WindowsDll, ATrelkIniLineLongerThanTheLimitRunsNothingAndTouchesNothing) {
  CreateDirectoryA("sub", nullptr);
  writeFile("sub\\wo", "someone's file");
  std::string line = library().fixture + " echo";
  const std::string options = " -i in.txt -o out.txt -e sub\\wo";
  line += std::string(259 - line.size() - options.size(), ' ') + options;
  configure(line + "rld.txt\r\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(make(u"x"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Command line in trelk.ini longer than 259 bytes\n");
  EXPECT_EQ(readFile("sub\\wo"), "someone's file");
  EXPECT_FALSE(exists("in.txt"));
  configure(line + "\r\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(make(u"x"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(WindowsDll, ANullTextTouchesNothing) {
  configure(library().fixture + " none -i in.txt\r\n");
  EXPECT_EQ(library().make(jni.env(), nullptr, nullptr), 0);
  EXPECT_FALSE(exists("in.txt"));
}

// Several threads calling the entry points at once: every call returns, every
// line handed out is a whole line of some output, no run fails, and nothing
// is left behind.
class ThreadedCalls : public WindowsDll {
 protected:
  void SetUp() override {
    WindowsDll::SetUp();
    configure(library().fixture + " echo -i in.txt -o out.txt -e err.txt\r\n");
    words = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    EXPECT_EQ(problems.load(), 0) << firstProblem;
    EXPECT_GT(lines.load(), 0);
    EXPECT_FALSE(exists("in.txt"));
    EXPECT_FALSE(exists("out.txt"));
    WindowsDll::TearDown();
  }
  // Text number n, whose lines are known before the library sees it; each
  // test's texts have words of their own, so that a line of an earlier
  // test's output fails the check.
  std::u16string text(int n, int lineCount) {
    std::u16string all;
    std::lock_guard<std::mutex> hold(lock);
    for (int k = 0; k < lineCount; ++k) {
      std::string line = words + " text " + std::to_string(n) + " line " + std::to_string(k) + "\n";
      const std::u16string wide(line.begin(), line.end());
      whole.insert(wide);
      all += wide;
    }
    return all;
  }
  void problem(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (problems++ == 0) firstProblem = what;
  }
  void run(const std::u16string& t) {
    const int result = make(t);
    if (result != 1) problem("makeAnalysis gave " + std::to_string(result));
  }
  bool next() {
    jstring line = library().result(jni.env(), nullptr);
    if (line == nullptr) return false;
    ++lines;
    std::lock_guard<std::mutex> hold(lock);
    if (whole.count(FakeJni::text(line)) == 0 && problems++ == 0) firstProblem = "torn line";
    return true;
  }
  void drainChecked() {
    while (next()) {
    }
  }
  template <typename Body>
  static void together(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (std::thread& thread : threads) thread.join();
  }

  std::string words;
  std::mutex lock;
  std::set<std::u16string> whole;
  std::atomic<int> problems{0};
  std::atomic<int> lines{0};
  std::string firstProblem;
};

TEST_F(ThreadedCalls, ReadersRacingAWriter) {
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int n = 0; n < 25; ++n) run(text(n, 1 + n % 7));
    writing = false;
  });
  together(3, [&](int) {
    while (writing) next();
  });
  writer.join();
  drainChecked();
}

TEST_F(ThreadedCalls, TwoDrainersOfOneOutput) {
  for (int round = 0; round < 3; ++round) {
    run(text(round, 2000));
    std::atomic<int> seen{0};
    together(2, [&](int) {
      while (next()) ++seen;
    });
    EXPECT_EQ(seen.load(), 2000) << "round " << round;
  }
}

TEST_F(ThreadedCalls, InitAnalysisRacingRuns) {
  std::atomic<bool> running{true};
  std::thread setUp([&] {
    while (running) library().init(jni.env(), nullptr);
  });
  std::atomic<int> number{0};
  together(2, [&](int) {
    for (int i = 0; i < 8; ++i) {
      run(text(number++, 2));
      drainChecked();
    }
  });
  running = false;
  setUp.join();
}

// --- analyser instances: org.quendrix.AnalyserNatives ------------------------

using OpenEntry = jlong(JNICALL*)(JNIEnv*, jclass, jstring, jbyteArray, jbyteArray, jint, jint, jintArray,
                                  jobjectArray);
using BytesEntry = jbyteArray(JNICALL*)(JNIEnv*, jclass, jlong);
using AwaitEntry = void(JNICALL*)(JNIEnv*, jclass, jlong, jlong);
using ReadEntry = jint(JNICALL*)(JNIEnv*, jclass, jlong, jbyteArray);
using HandleEntry = void(JNICALL*)(JNIEnv*, jclass, jlong);
using StatusEntry = jint(JNICALL*)(JNIEnv*, jclass, jlong);
using ConsoleEntry = jboolean(JNICALL*)(JNIEnv*, jclass, jlong, jbyteArray, jboolean, jbyteArray, jboolean,
                                        jbyteArray);
using ShareEntry = jboolean(JNICALL*)(JNIEnv*, jclass, jlong, jlong);
using WaiterOpenEntry = jlong(JNICALL*)(JNIEnv*, jclass);
using WaiterWaitEntry = jint(JNICALL*)(JNIEnv*, jclass, jlong, jlongArray);
using BeginEntry = jint(JNICALL*)(JNIEnv*, jclass, jlong, jbyteArray, jboolean, jlong, jlong);
using EndRunEntry = void(JNICALL*)(JNIEnv*, jclass, jlong, jlong, jboolean);
using OpenWordsEntry = jlong(JNICALL*)(JNIEnv*, jclass, jstring, jbyteArray, jbyteArray, jboolean, jint, jint,
                                       jintArray);

using CodesEntry = jbyteArray(JNICALL*)(JNIEnv*, jclass);
using ConsoleLinesEntry = void(JNICALL*)(JNIEnv*, jclass, jlong, jboolean, jboolean);
using ReadConsoleEntry = jint(JNICALL*)(JNIEnv*, jclass, jlong, jint, jbyteArray);

// The code that the library gives a run's reason of that name.
jint reason(const std::string& name) {
  FakeJni jni;
  const auto codes = library().entry<CodesEntry>("Java_org_quendrix_AnalyserNatives_reasonCodes");
  const std::string lines = FakeJni::array(codes(jni.env(), nullptr));
  const std::size_t at = lines.find(name + "=");
  return at == std::string::npos ? -1 : std::atoi(lines.c_str() + at + name.size() + 1);
}

std::string utf8(const std::wstring& wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], bytes, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(bytes) - 1);
  return text;
}

class WindowsInstances : public WindowsDll {
 protected:
  template <typename T>
  static T entry(const char* method) {
    return library().entry<T>((std::string("Java_org_quendrix_AnalyserNatives_") + method).c_str());
  }
  // The folder's full wide name.
  static std::wstring fullName(const std::wstring& folder) {
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
    return std::wstring(full, length);
  }
  jlong open(const std::wstring& folder, const std::string& commandLine, int limit = 0) {
    jintArray failure = jni.ints(3);
    const std::u16string name(folder.begin(), folder.end());
    const jlong handle = entry<OpenEntry>("open")(jni.env(), nullptr, jni.string(name), nullptr,
                                                  jni.bytes(commandLine), 1, limit, failure, nullptr);
    made = FakeJni::intArray(failure)[0];
    return handle;
  }
  // A run as the Java side makes it on a platform thread: begun, waited
  // for on this thread, finished.
  jint analyse(jlong handle, const std::string& text) {
    const jint begun = entry<BeginEntry>("begin")(jni.env(), nullptr, handle, jni.bytes(text), JNI_FALSE, 0, 1);
    if (begun != 0) return begun;
    entry<AwaitEntry>("await")(jni.env(), nullptr, handle, 1);
    return entry<StatusEntry>("finish")(jni.env(), nullptr, handle);
  }
  std::string failure(jlong handle) {
    return FakeJni::array(entry<BytesEntry>("failure")(jni.env(), nullptr, handle));
  }
  // The whole output, to its end.
  std::string output(jlong handle) {
    jbyteArray chunk = jni.bytes(std::string(65536, '\0'));
    std::string all;
    for (;;) {
      const jint got = entry<ReadEntry>("readOutput")(jni.env(), nullptr, handle, chunk);
      if (got <= 0) break;
      all += FakeJni::array(chunk).substr(0, static_cast<std::size_t>(got));
    }
    return all;
  }
  void free(jlong handle) { entry<HandleEntry>("free")(jni.env(), nullptr, handle); }
  static bool isEmpty(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    bool empty = true;
    if (search == INVALID_HANDLE_VALUE) return empty;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") empty = false;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return empty;
  }
  jint made = -1;
};

TEST_F(WindowsInstances, ACycleInALongFolderOfAnyLettersHandsBackEveryByte) {
  // Over 300 bytes in UTF-8, within what a current folder may be.
  std::wstring folder = fullName(L".");
  while (utf8(folder).size() <= 300) {
    folder += L"\\dossier \u00e9t\u00e9 \u6587\u4ef6\u5939";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  }
  const std::string fixture = library().fixture;
  const jlong report = open(folder, fixture + " report -i in.txt -o out.txt -e err.txt");
  ASSERT_NE(report, 0) << "open failed: " << made;
  ASSERT_EQ(analyse(report, "x"), 0) << failure(report);
  const std::string reported = output(report);
  EXPECT_NE(reported.find("cwd " + utf8(folder) + "\r\n"), std::string::npos) << reported;
  EXPECT_TRUE(isEmpty(folder)) << "the work files are removed";
  free(report);
  // The output's bytes as they are: CR LF, a byte 0x1A, a long line.
  const jlong emit = open(folder, fixture + " emit 61.0D.0A.1A.62*70000.0A -i in.txt -o out.txt");
  ASSERT_NE(emit, 0);
  ASSERT_EQ(analyse(emit, "x"), 0) << failure(emit);
  EXPECT_EQ(output(emit), "a\r\n\x1a" + std::string(70000, 'b') + "\n");
  free(emit);
}

std::string fileText(const std::wstring& name) {
  std::string text;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(none)";
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

// The console in files (emptied, then appended to), an environment of its
// own, and a second instance of the folder that shares the first's lock.
TEST_F(WindowsInstances, TheConsoleGoesToItsFilesAndTheEnvironmentIsTheInstances) {
  const std::wstring folder = fullName(L".");
  const std::string fixture = library().fixture;
  const jlong handle = open(folder, fixture + " console QX -i in.txt -o out.txt");
  ASSERT_NE(handle, 0) << "open failed: " << made;
  const std::string outName = utf8(folder) + "\\console \u00e9.txt";
  const std::string variables = std::string("QX=a b") + '\0' + "SystemRoot=C:\\windows" + '\0';
  ASSERT_TRUE(entry<ConsoleEntry>("console")(jni.env(), nullptr, handle, jni.bytes(outName), JNI_FALSE,
                                             jni.bytes(outName), JNI_TRUE, jni.bytes(variables)));
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(analyse(handle, "x"), 0) << failure(handle);
    EXPECT_EQ(output(handle), "QX=a b\n");
  }
  const std::wstring wideOut = fullName(L"console \u00e9.txt");
  // Emptied at each start by the output, appended to by the error (the C
  // runtime writes its text with CR LF).
  EXPECT_EQ(fileText(wideOut), "out QX\r\nerr QX\r\n");
  const jlong second = open(folder, fixture + " console QX -i in-2.txt -o out-2.txt");
  ASSERT_NE(second, 0);
  EXPECT_TRUE(entry<ShareEntry>("shareLock")(jni.env(), nullptr, second, handle));
  ASSERT_EQ(analyse(second, "x"), 0) << failure(second);
  EXPECT_EQ(output(second), "QX unset\n");
  free(second);
  free(handle);
  DeleteFileW(wideOut.c_str());
  EXPECT_TRUE(isEmpty(folder));
}

// Words of their own reach the program as they were given, through the
// C runtime's splitting of its command line.
TEST_F(WindowsInstances, ACommandLineOfWordsReachesTheProgramWordForWord) {
  const std::wstring folder = fullName(L".");
  const std::vector<std::string> words = {library().fixture, "report", "a \"quoted\" word", "back\\slash\\",
                                          "", "trailing \\", "-i", "the input.txt", "-o", "the output.txt"};
  std::string block;
  for (const std::string& word : words) block += word + '\0';
  jintArray made = jni.ints(3);
  const std::u16string name(folder.begin(), folder.end());
  const jlong handle = entry<OpenWordsEntry>("openWords")(jni.env(), nullptr, jni.string(name), nullptr,
                                                          jni.bytes(block), JNI_FALSE, 1, 0, made);
  ASSERT_NE(handle, 0) << "open failed: " << FakeJni::intArray(made)[0];
  ASSERT_EQ(analyse(handle, "x"), 0) << failure(handle);
  std::string expected;
  for (std::size_t i = 1; i < words.size(); ++i) expected += "arg " + words[i] + "\r\n";
  const std::string reported = output(handle);
  EXPECT_NE(reported.find(expected), std::string::npos) << reported;
  free(handle);
  EXPECT_TRUE(isEmpty(folder));
}

// The work files as the standard streams: the program reads the input file
// and writes the output and error files through its console handles.
TEST_F(WindowsInstances, TheStandardStreamsAreTheWorkFiles) {
  const std::wstring folder = fullName(L".");
  const std::string words = library().fixture + '\0' + "streams" + '\0';
  jintArray made = jni.ints(3);
  const std::u16string name(folder.begin(), folder.end());
  const jlong handle = entry<OpenWordsEntry>("openWords")(jni.env(), nullptr, jni.string(name), nullptr,
                                                          jni.bytes(words), JNI_TRUE, 1, 0, made);
  ASSERT_NE(handle, 0) << "open failed: " << FakeJni::intArray(made)[0];
  ASSERT_EQ(analyse(handle, "x\ny"), 0) << failure(handle);
  EXPECT_EQ(FakeJni::array(entry<BytesEntry>("errorText")(jni.env(), nullptr, handle)), "streams");
  EXPECT_EQ(output(handle), "<text>\r\nx\r\ny\r\n</text>\r\n");
  free(handle);
  EXPECT_TRUE(isEmpty(folder));
}

// The console as files of the run's own: both streams read back after the
// run, nothing left in the folder once they are closed.
TEST_F(WindowsInstances, TheConsoleGoesToFilesOfTheRunsOwn) {
  const std::wstring folder = fullName(L".");
  const jlong handle = open(folder, library().fixture + " console QX -i in.txt -o out.txt");
  ASSERT_NE(handle, 0) << "open failed: " << made;
  entry<ConsoleLinesEntry>("consoleLines")(jni.env(), nullptr, handle, JNI_TRUE, JNI_TRUE);
  ASSERT_EQ(analyse(handle, "x"), 0) << failure(handle);
  std::string console[2];
  for (jint which = 0; which < 2; ++which) {
    jbyteArray chunk = jni.bytes(std::string(4096, '\0'));
    jint got;
    while ((got = entry<ReadConsoleEntry>("readConsole")(jni.env(), nullptr, handle, which, chunk)) > 0) {
      console[which] += FakeJni::array(chunk).substr(0, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(got, 0);
  }
  EXPECT_EQ(console[0], "out QX\r\n");
  EXPECT_EQ(console[1], "err QX\r\n");
  output(handle);
  entry<HandleEntry>("closeConsole")(jni.env(), nullptr, handle);
  free(handle);
  EXPECT_TRUE(isEmpty(folder));
}

// The one waiter: runs begun at once, their ends told by their run numbers,
// and a run ended at its limit with what it started.
TEST_F(WindowsInstances, TheWaiterTellsTheEndsOfRunsBegunAtOnce) {
  const std::wstring folder = fullName(L".");
  const jlong waiter = entry<WaiterOpenEntry>("waiterOpen")(jni.env(), nullptr);
  ASSERT_NE(waiter, 0);
  CreateDirectoryW(L"one", nullptr);
  CreateDirectoryW(L"two", nullptr);
  const std::string fixture = library().fixture;
  const jlong late = open(fullName(L"one"), fixture + " late 300 -i in.txt -o out.txt");
  const jlong hangs = open(fullName(L"two"), fixture + " family pids.txt -i in.txt -o out.txt");
  ASSERT_NE(late, 0);
  ASSERT_NE(hangs, 0);
  const auto begin = entry<BeginEntry>("begin");
  ASSERT_EQ(begin(jni.env(), nullptr, late, jni.bytes("x"), JNI_FALSE, waiter, 7), 0) << failure(late);
  ASSERT_EQ(begin(jni.env(), nullptr, hangs, jni.bytes("x"), JNI_FALSE, waiter, 8), 0) << failure(hangs);
  jlongArray ended = jni.longs(4);
  ASSERT_EQ(entry<WaiterWaitEntry>("waiterWait")(jni.env(), nullptr, waiter, ended), 1);
  EXPECT_EQ(FakeJni::longArray(ended)[0], 7);
  EXPECT_EQ(entry<StatusEntry>("finish")(jni.env(), nullptr, late), 0) << failure(late);
  EXPECT_EQ(output(late), "late\n");
  // The other hangs with its child until its limit ends them both.
  while (fileText(fullName(L"two\\pids.txt")).find('\n') == std::string::npos) Sleep(5);
  entry<EndRunEntry>("endRun")(jni.env(), nullptr, hangs, 8, JNI_FALSE);
  ASSERT_EQ(entry<WaiterWaitEntry>("waiterWait")(jni.env(), nullptr, waiter, ended), 1);
  EXPECT_EQ(FakeJni::longArray(ended)[0], 8);
  EXPECT_EQ(entry<StatusEntry>("finish")(jni.env(), nullptr, hangs), reason("TIME_LIMIT"));
  free(late);
  free(hangs);
  DeleteFileW(L"two\\pids.txt");
  EXPECT_TRUE(isEmpty(fullName(L"one")));
  EXPECT_TRUE(isEmpty(fullName(L"two")));
}

// A static run whose analyser wrote no output: the first request finds none,
// and the guard goes at once, so an instance on the folder may run.
TEST_F(WindowsInstances, AStaticRunWithoutOutputLetsTheGuardGoAtItsFirstRequest) {
  const std::string workFiles = " -i in.txt -o out.txt -e err.txt";
  configure(library().fixture + " fail no-lexicon" + workFiles + "\r\n");
  EXPECT_EQ(make(u"x"), 1);
  const jlong other = open(fullName(L"."), library().fixture + " echo" + workFiles);
  ASSERT_NE(other, 0);
  EXPECT_EQ(analyse(other, "x"), reason("FOLDER_BUSY")) << "the output is not asked for yet";
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(analyse(other, "mine"), 0) << failure(other);
  EXPECT_EQ(output(other), "mine");
  free(other);
}

// A device, a named pipe or a reparse point in a work file's place fails the
// run at once, and is neither read, written nor removed; a device as the
// error file is no error.
TEST_F(WindowsInstances, WorkFilesThatAreNoRegularFileFailTheRunAtOnce) {
  const std::wstring folder = fullName(L".");
  const std::wstring pipeName = L"\\\\.\\pipe\\quendrix-work-file-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  writeFile("target.txt", "kept\n");
  // Wine makes a link of the host's system, which its calls show as a
  // reparse point by one name and not by another: the row runs on Windows.
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  const bool linked = !wine && CreateSymbolicLinkW(L"link", L"target.txt", 0) != 0;
  struct Row {
    const char* shows;
    std::string files;
    const char* reason;  // null: the row cannot run here
  };
  const Row rows[] = {
      {"an input that is a device", " -i NUL -o out.txt", "INPUT"},
      {"an output that is a device", " -i in.txt -o NUL", "OUTPUT"},
      {"an output that is a named pipe", " -i in.txt -o " + utf8(pipeName), "OUTPUT"},
      {"an input that is a pipe", " -i " + utf8(pipeName) + " -o out.txt", "INPUT"},
      {"an output that is a reparse point", " -i in.txt -o link", linked ? "OUTPUT" : nullptr},
  };
  for (const Row& row : rows) {
    if (row.reason == nullptr) continue;  // no link could be made here
    const jlong handle = open(folder, library().fixture + " none" + row.files);
    ASSERT_NE(handle, 0) << row.shows;
    EXPECT_EQ(analyse(handle, "x"), reason(row.reason)) << row.shows << ": " << failure(handle);
    EXPECT_NE(failure(handle).find("not a regular file"), std::string::npos) << row.shows << ": " << failure(handle);
    free(handle);
  }
  const jlong quiet = open(folder, library().fixture + " copy -i in.txt -o out.txt -e NUL");
  ASSERT_NE(quiet, 0);
  ASSERT_EQ(analyse(quiet, "x"), 0) << failure(quiet);
  EXPECT_EQ(output(quiet), "<text>\r\nx\r\n</text>\r\n");
  free(quiet);
  DeleteFileW(L"link");
  EXPECT_EQ(readFile("target.txt"), "kept\n");
  EXPECT_TRUE(DeleteFileW(L"target.txt"));
  CloseHandle(pipe);
  EXPECT_TRUE(isEmpty(folder));
}

// An instance that refuses what it finds: a file of the user's at a work
// file's name fails the run and is left as it is (the input's lock, which is
// the file's own, tells whether it was there); and an analyser's end is its
// exit code alone, never a signal, whose failure the caller asks for.
TEST_F(WindowsInstances, AFileOfTheUsersIsLeftAsItIsAndAnEndIsAnExitCode) {
  const std::wstring folder = fullName(L".");
  writeFile("lex.bin", "kept\n");
  struct Row {
    const char* files;
    const char* reason;
  };
  const Row rows[] = {
      {" -i lex.bin -o out.txt", "INPUT"},
      {" -i in.txt -o lex.bin", "OUTPUT"},
      {" -i in.txt -o out.txt -e lex.bin", "OUTPUT"},
  };
  for (const Row& row : rows) {
    const jlong handle = open(folder, library().fixture + " copy" + row.files);
    ASSERT_NE(handle, 0) << row.files;
    entry<HandleEntry>("refuseFoundFiles")(jni.env(), nullptr, handle);
    EXPECT_EQ(analyse(handle, "x"), reason(row.reason)) << row.files << ": " << failure(handle);
    EXPECT_NE(failure(handle).find("\"lex.bin\" is there already"), std::string::npos) << failure(handle);
    EXPECT_EQ(readFile("lex.bin"), "kept\n") << row.files;
    EXPECT_EQ(GetFileAttributesW(L"in.txt"), INVALID_FILE_ATTRIBUTES) << row.files << ": nothing written";
    free(handle);
  }
  EXPECT_TRUE(DeleteFileW(L"lex.bin"));
  const jlong copy = open(folder, library().fixture + " copy -i in.txt -o out.txt");
  ASSERT_NE(copy, 0);
  entry<HandleEntry>("refuseFoundFiles")(jni.env(), nullptr, copy);
  ASSERT_EQ(analyse(copy, "x"), 0) << failure(copy);
  EXPECT_EQ(output(copy), "<text>\r\nx\r\n</text>\r\n");
  ASSERT_EQ(analyse(copy, "y"), 0) << "the runs after it: " << failure(copy);
  EXPECT_EQ(output(copy), "<text>\r\ny\r\n</text>\r\n");
  free(copy);
  const jlong killed = open(folder, library().fixture + " kill -i in.txt");
  ASSERT_NE(killed, 0);
  ASSERT_EQ(analyse(killed, "x"), 0) << failure(killed);
  EXPECT_EQ(entry<StatusEntry>("exitStatus")(jni.env(), nullptr, killed), 9);
  EXPECT_EQ(entry<StatusEntry>("signal")(jni.env(), nullptr, killed), 0);
  EXPECT_EQ(entry<StatusEntry>("exitFailure")(jni.env(), nullptr, killed), reason("EXIT_STATUS"));
  EXPECT_EQ(failure(killed).rfind("Exit status 9 from \"", 0), 0u) << failure(killed);
  free(killed);
  EXPECT_TRUE(isEmpty(folder));
}

TEST_F(WindowsInstances, ASecondInstanceIsToldTheFolderIsBusyAndAStopEndsTheFirst) {
  const std::wstring folder = fullName(L".");
  const std::string workFiles = " -i in.txt -o out.txt -e err.txt";
  const jlong holder = open(folder, library().fixture + " family pids.txt" + workFiles);
  const jlong other = open(folder, library().fixture + " echo" + workFiles);
  ASSERT_NE(holder, 0);
  ASSERT_NE(other, 0);
  std::atomic<jint> held{-1};
  std::thread running([&] { held = analyse(holder, "held"); });
  while (readFile("pids.txt").find('\n') == std::string::npos) Sleep(5);
  EXPECT_EQ(analyse(other, "x"), reason("FOLDER_BUSY"));
  EXPECT_NE(failure(other).find("\"in.txt\""), std::string::npos) << failure(other);
  entry<HandleEntry>("stop")(jni.env(), nullptr, holder);
  running.join();
  EXPECT_EQ(held.load(), reason("CLOSED"));
  expectFamilyEnded("the stop");
  ASSERT_EQ(analyse(other, "free again"), 0) << failure(other);
  EXPECT_EQ(output(other), "free again");
  free(holder);
  free(other);
}

}  // namespace
