// Test helper: a fixture whose test has a directory of its own, `dir_`,
// under the system's temporary one, named after the test and the process
// so that tests run side by side never share one. Nothing is there when
// the test starts (the directory itself neither), and nothing once it ends.
#ifndef HOLLOWMERE_TEST_DIR_H_
#define HOLLOWMERE_TEST_DIR_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace hollowmere {

class TestDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(test->test_suite_name()) + "." + std::to_string(getpid()) + "." +
            test->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_TEST_DIR_H_
