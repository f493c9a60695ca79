// Runs a test in a fresh, empty current directory of its own, since the
// library resolves its file names against the current directory.
#ifndef QUENDRIX_SCRATCH_DIR_H
#define QUENDRIX_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scratch_folder.h"

// Gives each test a current directory that SetUp creates and enters and TearDown leaves and
// deletes, so plain file names in the helpers and in the tested code meet in the same folder. A
// subclass that overrides either method must call this one too.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    previous_ = std::filesystem::current_path();
    dir_ = makeScratchFolder(std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Step out first: once the folder is gone, the next SetUp could not read the current
    // directory.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A missing file also reads as empty; use exists() to tell the two apart.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& name) {
    return std::filesystem::exists(name);
  }
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

#endif
