#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Workspace.h"

namespace tessary::platform::testing {

// A workspace that knows the applications a test gives it and records every open request. A
// lookup fails with `lookupError` if set. The completion runs on a thread of its own, as a real
// launch's would, with `openError` if set.
class FakeWorkspace : public Workspace {
 public:
  Expected<std::optional<URL>> urlForApplication(const std::string& bundleIdentifier) override {
    std::lock_guard lock(mutex_);
    lookups.push_back(bundleIdentifier);
    if (lookupError)
      return *lookupError;
    const auto found = applications.find(bundleIdentifier);
    if (found == applications.end())
      return std::optional<URL>();
    return std::optional<URL>(found->second);
  }

  void open(const std::vector<URL>& urls, const URL& application, const OpenConfiguration&,
            OpenCompletion completion) override {
    std::optional<Error> error;
    {
      std::lock_guard lock(mutex_);
      opened.push_back({urls, application});
      error = openError;
    }
    std::thread([completion = std::move(completion), error] {
      completion(error ? std::nullopt : std::optional<RunningApplication>(RunningApplication{42}),
                 error);
    }).detach();
  }

  struct OpenRequest {
    std::vector<URL> urls;
    URL application;
  };

  std::vector<OpenRequest> openRequests() const {
    std::lock_guard lock(mutex_);
    return opened;
  }
  std::vector<std::string> lookedUp() const {
    std::lock_guard lock(mutex_);
    return lookups;
  }

  // Set these before the code under test runs.
  std::map<std::string, URL> applications;
  std::optional<Error> lookupError;
  std::optional<Error> openError;

 private:
  mutable std::mutex mutex_;
  std::vector<OpenRequest> opened;
  std::vector<std::string> lookups;
};

}  // namespace tessary::platform::testing
