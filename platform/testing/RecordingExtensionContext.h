/*
 * Stands in for a host's request: it hands out the items given at construction and counts
 * completions and cancellations separately, so a test can also see a request that ended twice.
 */
#pragma once

#include <any>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/ExtensionContext.h"

namespace tessary::platform::testing {

// An extension context that remembers how its request ended. Tests read it on the main thread.
class RecordingExtensionContext : public ExtensionContext {
 public:
  explicit RecordingExtensionContext(std::vector<std::any> items = {}) : items_(std::move(items)) {}

  std::vector<std::any> inputItems() const override { return items_; }
  // Leaves items_ empty, so a second take, or inputItems() after it, returns nothing.
  std::vector<std::any> takeInputItems() override { return std::exchange(items_, {}); }
  void completeRequestReturningItems() override {
    ++completions;
    onMainThread = isMainThread();
  }
  void cancelRequest(const Error& error) override {
    ++cancellations;
    cancelError = error;
    onMainThread = isMainThread();
  }

  bool ended() const { return completions + cancellations > 0; }

  std::atomic<int> completions{0};
  std::atomic<int> cancellations{0};
  std::optional<Error> cancelError;
  // Describes the latest ending only, as each one overwrites it; false until then, so it means
  // something only once ended() holds.
  std::atomic<bool> onMainThread{false};

 private:
  std::vector<std::any> items_;
};

}  // namespace tessary::platform::testing
