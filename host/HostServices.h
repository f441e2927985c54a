#pragma once

// What the host gives the extension: the request itself.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ExtensionContext.h"

namespace tessary::host {

// The share request. Ending it stops the main queue, so that the host's run of the queue returns.
class HostExtensionContext final : public platform::ExtensionContext {
 public:
  enum class State { open, completed, cancelled };

  explicit HostExtensionContext(std::vector<std::any> items) : items_(std::move(items)) {}

  std::vector<std::any> inputItems() const override { return items_; }
  std::vector<std::any> takeInputItems() override { return std::exchange(items_, {}); }
  void completeRequestReturningItems() override;
  void cancelRequest(const platform::Error& error) override;

  State state() const { return state_; }
  const std::optional<platform::Error>& cancelError() const { return cancelError_; }

 private:
  std::vector<std::any> items_;
  State state_ = State::open;
  std::optional<platform::Error> cancelError_;
};

}  // namespace tessary::host
