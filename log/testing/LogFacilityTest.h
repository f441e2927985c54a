#pragma once

// A fixture for tests of ZkLog objects: an application bundle whose executable is this test
// program, a fresh log folder of the test's own, settings that start empty, and a FakeLogEnv.
// The process-wide bundle and log folder are put back afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/LogFolder.h"
#include "log/ZkLog.h"
#include "log/testing/FakeLogEnv.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

namespace tessary::log::testing {

class LogFacilityTest : public ::testing::Test {
 protected:
  static constexpr const char* kBundleIdentifier = "com.example.viewer";
  static constexpr const char* kCurrentLogName = "com_example_viewer.log";
  static constexpr const char* kPreviousLogName = "com_example_viewer-prev.log";

  void SetUp() override {
    savedBundle_ = platform::mainBundle();
    platform::setMainBundle(applicationBundle(kBundleIdentifier));
    clearLogFolderPath();
    scratch = *env.makeItemReplacementDirectory();
    folder = scratch / "Logs";
    ZkLog::setLogFolderPath(platform::URL::fileURL(folder), env);
    env.clearOutput();
  }

  void TearDown() override {
    clearLogFolderPath();
    platform::setMainBundle(*savedBundle_);
  }

  // A bundle that is an application and whose executable is this program.
  static platform::Bundle applicationBundle(std::optional<std::string> identifier) {
    platform::Bundle bundle;
    bundle.bundleIdentifier = std::move(identifier);
    bundle.infoDictionary["CFBundleExecutable"] = platform::Env::Default().processName();
    return bundle;
  }

  std::shared_ptr<ZkLog> makeLog() { return std::make_shared<ZkLog>(env, defaults); }

  std::string readFile(const platform::Path& path) {
    auto content = env.readFile(path);
    return content ? *content : std::string("<missing>");
  }
  std::string currentLog() { return readFile(folder / kCurrentLogName); }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        out.push_back(text.substr(start));
        break;
      }
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Logs one record through the message form with this file's folder as its label source.
  static void logInfo(ZkLog& log, std::string_view message, ZkLogLevel level = ZkLogLevel_info) {
    log.log(level, "/src/app/Share/Controller", "f()", 54, std::nullopt, message, std::any());
  }

  FakeLogEnv env;
  // Command-line values only: the file it would read does not exist.
  platform::UserDefaults defaults{env, env.temporaryDirectory() / "no-such-settings.json"};
  platform::Path scratch;
  platform::Path folder;

 private:
  std::shared_ptr<const platform::Bundle> savedBundle_;
};

}  // namespace tessary::log::testing
