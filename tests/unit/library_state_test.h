// A test in a scratch directory that starts and ends with the library's state
// as it is at load.
#ifndef QUENDRIX_LIBRARY_STATE_TEST_H
#define QUENDRIX_LIBRARY_STATE_TEST_H

#include <cstring>
#include <string>

#include "analysis_state.h"
#include "result_retrieval.h"
#include "scratch_dir.h"

class LibraryStateTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    resetAnalysisState();
  }
  void TearDown() override {
    resetAnalysisState();
    ScratchDirTest::TearDown();
  }

  static void resetAnalysisState() {
    releaseOutput(&analysisState, WorkFiles::KEPT);  // closes the stream and releases the lock
    std::memset(&analysisState, 0, sizeof analysisState);
  }
  static void setCommandLine(const std::string& commandLine) {
    std::memset(analysisState.commandLine, 0, PATH_BUFFER_SIZE);
    commandLine.copy(analysisState.commandLine, PATH_BUFFER_SIZE - 1);
  }
};

#endif
