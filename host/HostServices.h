#pragma once

// What the host gives the extension: the request itself, and a wrapper around the Workspace
// that watches what the extension asks of it.

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ExtensionContext.h"
#include "platform/Workspace.h"

namespace tessary::host {

// The share request. Ending it stops the main queue, so that the host's run of the queue returns.
class HostExtensionContext final : public platform::ExtensionContext {
 public:
  enum class State { open, completed, cancelled };

  explicit HostExtensionContext(std::vector<std::any> items) : items_(std::move(items)) {}

  std::vector<std::any> inputItems() const override { return items_; }
  void completeRequestReturningItems() override;
  void cancelRequest(const platform::Error& error) override;

  State state() const { return state_; }
  const std::optional<platform::Error>& cancelError() const { return cancelError_; }

 private:
  std::vector<std::any> items_;
  State state_ = State::open;
  std::optional<platform::Error> cancelError_;
};

// Watches whether the main application was found and whether its launch succeeded.
class ObservingWorkspace final : public platform::Workspace {
 public:
  explicit ObservingWorkspace(std::shared_ptr<platform::Workspace> target)
      : target_(std::move(target)) {}

  platform::Expected<std::optional<platform::URL>> urlForApplication(
      const std::string& bundleIdentifier) override;
  void open(const std::vector<platform::URL>& urls, const platform::URL& application,
            const platform::OpenConfiguration& configuration, OpenCompletion completion) override;

  struct Observations {
    // Every identifier looked up, and whether the last lookup found an application.
    std::vector<std::string> lookedUp;
    bool applicationFound = false;
    // Why the last lookup could not tell whether there is an application.
    std::optional<platform::Error> lookupError;
    bool openRequested = false;
    // Set once the open request has completed.
    std::optional<bool> launched;
    std::optional<platform::Error> launchError;
  };
  Observations observations() const;

 private:
  struct Shared {
    std::mutex mutex;
    Observations observations;
  };
  std::shared_ptr<platform::Workspace> target_;
  // Shared with the completion handler, which may run after this object is gone.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tessary::host
