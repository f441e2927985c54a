#include "host/HostServices.h"

#include "platform/Dispatch.h"

namespace tessary::host {

void HostExtensionContext::completeRequestReturningItems() {
  // A request ends once; a second ending changes nothing.
  if (state_ != State::open)
    return;
  state_ = State::completed;
  platform::mainQueue().stop();
}

void HostExtensionContext::cancelRequest(const platform::Error& error) {
  if (state_ != State::open)
    return;
  state_ = State::cancelled;
  cancelError_ = error;
  platform::mainQueue().stop();
}

platform::Expected<std::optional<platform::URL>> ObservingWorkspace::urlForApplication(
    const std::string& bundleIdentifier) {
  auto found = target_->urlForApplication(bundleIdentifier);
  std::lock_guard guard(shared_->mutex);
  shared_->observations.lookedUp.push_back(bundleIdentifier);
  shared_->observations.applicationFound = found && found->has_value();
  shared_->observations.lookupError =
      found ? std::nullopt : std::optional<platform::Error>(found.error());
  return found;
}

void ObservingWorkspace::open(const std::vector<platform::URL>& urls,
                              const platform::URL& application,
                              const platform::OpenConfiguration& configuration,
                              OpenCompletion completion) {
  {
    std::lock_guard guard(shared_->mutex);
    shared_->observations.openRequested = true;
  }
  target_->open(urls, application, configuration,
                [shared = shared_, completion = std::move(completion)](
                    std::optional<platform::RunningApplication> running,
                    std::optional<platform::Error> error) {
                  {
                    std::lock_guard guard(shared->mutex);
                    shared->observations.launched = !error.has_value();
                    shared->observations.launchError = error;
                  }
                  completion(std::move(running), std::move(error));
                });
}

ObservingWorkspace::Observations ObservingWorkspace::observations() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->observations;
}

}  // namespace tessary::host
