// A test in a scratch directory that starts and ends with the library's state
// as it is at load.
#ifndef QUENDRIX_LIBRARY_STATE_TEST_H
#define QUENDRIX_LIBRARY_STATE_TEST_H

#include <cstring>
#include <string>

#include "analysis_run.h"
#include "analysis_state.h"
#include "static_state.h"
#include "result_retrieval.h"
#include "scratch_dir.h"

class LibraryStateTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    resetAnalysisState();
    // As a run makes them: tests that hand an output over without a run need them.
    ASSERT_TRUE(holdRunBuffers(staticState()));
  }
  void TearDown() override {
    resetAnalysisState();
    ScratchDirTest::TearDown();
  }

  static void resetAnalysisState() { resetStaticState(); }
  static void setCommandLine(const std::string& commandLine) {
    std::memset(staticState()->settings.commandLine, 0, PATH_BUFFER_SIZE);
    commandLine.copy(staticState()->settings.commandLine, PATH_BUFFER_SIZE - 1);
  }
};

#endif
