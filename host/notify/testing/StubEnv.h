/*
 * Gives tests a predictable Env: environment lookups and the time come from two public fields,
 * file operations answer one fixed error, and writes to standard error pile up in a string the
 * test reads back. Only that string is behind the mutex, so `variables` and `clock` are to be set
 * while no other thread uses the object.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/Env.h"

namespace tessary::notify::testing {

// An Env with a given environment and clock that records standard error, and fails every file
// operation. Calls it does not name go to the process's own Env.
class StubEnv : public platform::EnvWrapper {
 public:
  StubEnv() : EnvWrapper(platform::Env::Default()) {}

  std::map<std::string, std::string> variables;
  // now() returns this as it stands, so time moves only when the test assigns a new value.
  double clock = 1000.0;

  // Hands back a copy taken under the lock, so a later write from another thread does not change
  // what the caller holds.
  std::string standardError() {
    std::lock_guard lock(mutex_);
    return standardError_;
  }

  platform::Path temporaryDirectory() override { return "/nonexistent"; }
  platform::Expected<platform::Path> makeItemReplacementDirectory() override { return refused(); }
  std::optional<platform::Error> createDirectory(const platform::Path&, bool) override {
    return refused();
  }
  std::optional<platform::Error> copyFile(const platform::Path&, const platform::Path&) override {
    return refused();
  }
  std::optional<platform::Error> moveItem(const platform::Path&, const platform::Path&) override {
    return refused();
  }
  std::optional<platform::Error> removeItem(const platform::Path&) override { return refused(); }
  std::optional<platform::Error> createEmptyFile(const platform::Path&) override {
    return refused();
  }
  platform::Expected<std::string> readFile(const platform::Path&) override { return refused(); }
  std::optional<platform::Error> writeFile(const platform::Path&, std::string_view) override {
    return refused();
  }
  platform::Expected<std::unique_ptr<platform::WritableFile>> openForAppending(
      const platform::Path&) override {
    return refused();
  }
  std::optional<std::string> environmentVariable(std::string_view name) override {
    const auto found = variables.find(std::string(name));
    // A variable set to the empty string is still found and comes back as "", distinct from an
    // unset one.
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  }
  platform::Path homeDirectory() override { return "/nonexistent"; }
  std::string processName() override { return "test"; }
  double now() override { return clock; }
  std::chrono::system_clock::time_point currentDate() override { return {}; }
  std::vector<std::string> callStackSymbols() override { return {}; }
  void writeToStandardOutput(std::string_view) override {}
  void writeToStandardError(std::string_view text) override {
    std::lock_guard lock(mutex_);
    standardError_ += text;
  }

 private:
  // Converts to both return shapes above, the optional error and the Expected, so one helper
  // serves all the refusing calls.
  static platform::Error refused() { return {.domain = "test", .code = 1, .message = "stub"}; }

  std::mutex mutex_;
  std::string standardError_;  // guarded by mutex_
};

}  // namespace tessary::notify::testing
