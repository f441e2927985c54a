#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/WaitUntil.h"

namespace tessary::platform::testing {

// A fresh, empty folder for the running test, inside the test program's private $TMPDIR and
// named after the test. Calling it again in the same test empties it.
inline std::filesystem::path freshTestDirectory() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir = std::filesystem::path(std::getenv("TMPDIR")) /
                                    (std::string(test->test_suite_name()) + "." + test->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes `bytes` as the whole content of `path` and returns the path.
inline std::filesystem::path writeTestFile(const std::filesystem::path& path,
                                           const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Waits until something is at `path` (a program under test writes it when it has done its part),
// polling, for at most `bound`: whether it came.
inline bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds bound) {
  return waitUntil([&path] { return std::filesystem::exists(path); }, bound,
                   std::chrono::milliseconds(10));
}

}  // namespace tessary::platform::testing
