// With QUENDRIX_TEST_SYSTEM_FUNCTIONS=none in the environment, every test
// here runs as on the oldest systems the library loads on: without the C
// library's addclosefrom (descriptors closed one by one, found by probing,
// as where /proc is not mounted) and addfchdir (a start in a folder through
// the shell), without pid descriptors (waits in short pauses, no waiter, starts
// through posix_spawn)
// and without the keeper (the host starts its programs itself). With
// QUENDRIX_TEST_SYSTEM_FUNCTIONS=own, only the keeper is left out: the host
// starts its programs itself with what the system has (a pid descriptor
// taken by the start, where it has one). ctest runs the whole table all
// three ways.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "system_functions.h"

namespace {

int noPidDescriptor(pid_t) { return -1; }

const SystemFunctions kNone{nullptr, nullptr, noPidDescriptor, nullptr, false, false};
SystemFunctions own{};

class SystemFunctionsMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mode = std::getenv("QUENDRIX_TEST_SYSTEM_FUNCTIONS");
    if (mode != nullptr && std::strcmp(mode, "none") == 0) replaceSystemFunctions(&kNone);
    if (mode != nullptr && std::strcmp(mode, "own") == 0) {
      own = lookedUpSystemFunctions();
      own.keeper = false;
      replaceSystemFunctions(&own);
    }
  }
  void TearDown() override { replaceSystemFunctions(nullptr); }
};

::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new SystemFunctionsMode);

}  // namespace
