#pragma once

// An item provider for tests, with everything a real one decides left to the test: what it
// registers and conforms to, its suggested name, what its loads deliver, and on which thread and
// when they deliver it.
//
//   auto pdf = FakeItemProvider::file("com.adobe.pdf", tempDir / "a.pdf");
//   auto link = FakeItemProvider::link("https://example.com/a");
//   auto slow = FakeItemProvider::make({.registeredTypes = {"public.jpeg"},
//                                       .fileResult = {.error = someError},
//                                       .delivery = Delivery::held});
//   ... start the loads ...
//   slow->releaseNext();   // completes it now, on this thread

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/UniformType.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/ItemProvider.h"
#include "platform/URL.h"

namespace tessary::desktop::testing {

// A scope that grants or refuses access as told, and counts how often it was started and
// stopped. Any thread.
class FakeSecurityScope final : public platform::SecurityScope {
 public:
  explicit FakeSecurityScope(bool grants = true) : grants_(grants) {}

  bool startAccessing() override {
    ++starts_;
    return grants_.load();
  }
  void stopAccessing() override { ++stops_; }

  void setGrants(bool grants) { grants_ = grants; }
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }

 private:
  std::atomic<bool> grants_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

// When and where a fake's loads call their completion.
enum class Delivery {
  // Later, on the global queue, as a real provider does.
  globalQueue,
  // Before the load call returns, on the calling thread: a provider that breaks its contract, or
  // a test that wants everything to happen at once.
  inlineOnCaller,
  // Not until the test calls releaseNext() or releaseAll(), on the thread that calls it. Lets a
  // test choose the order in which loads finish.
  held,
};

// What a file load delivers: a URL, an error, both or neither.
struct FileResult {
  std::optional<platform::URL> fileURL = {};
  std::optional<platform::Error> error = {};
};

// What an item load delivers: any object (a platform::URL, a std::string, ...) or nothing, with
// an error or none.
struct ItemResult {
  std::any item = {};
  std::optional<platform::Error> error = {};
};

class FakeItemProvider final : public platform::ItemProvider {
 public:
  struct Config {
    // In order, the most faithful first.
    std::vector<std::string> registeredTypes = {};
    // Identifiers it conforms to beyond its registered types, each with its supertypes: an image
    // that registers nothing at all, say, is {.alsoConformsTo = {"public.image"}}.
    std::vector<std::string> alsoConformsTo = {};
    std::optional<std::string> suggestedName = {};
    // Unset results deliver neither a value nor an error.
    FileResult fileResult = {};
    ItemResult itemResult = {};
    Delivery delivery = Delivery::globalQueue;
    // When set, decides conformance alone, overriding both lists above.
    std::function<bool(std::string_view typeIdentifier)> conformance = {};
  };

  static std::shared_ptr<FakeItemProvider> make(Config config) {
    return std::make_shared<FakeItemProvider>(std::move(config));
  }

  // Registers `types` and delivers nothing.
  static std::shared_ptr<FakeItemProvider> ofTypes(std::vector<std::string> types,
                                                   std::optional<std::string> suggestedName = {}) {
    Config config;
    config.registeredTypes = std::move(types);
    config.suggestedName = std::move(suggestedName);
    return make(std::move(config));
  }

  // Registers `type` and delivers the file URL of `path`, through `scope` when one is given (a
  // granting FakeSecurityScope otherwise), on the global queue.
  static std::shared_ptr<FakeItemProvider> file(
      std::string type, const std::filesystem::path& path,
      std::shared_ptr<platform::SecurityScope> scope = {}) {
    Config config;
    config.registeredTypes = {std::move(type)};
    config.suggestedName = path.filename().string();
    config.fileResult.fileURL = platform::URL::fileURL(path).withSecurityScope(
        scope ? std::move(scope) : std::make_shared<FakeSecurityScope>());
    return make(std::move(config));
  }

  // Registers public.url and delivers `text` as a platform::URL when it parses as one, as the
  // string itself otherwise, on the global queue.
  static std::shared_ptr<FakeItemProvider> link(std::string_view text) {
    Config config;
    config.registeredTypes = {"public.url"};
    if (auto url = platform::URL::parse(text))
      config.itemResult.item = std::move(*url);
    else
      config.itemResult.item = std::string(text);
    return make(std::move(config));
  }

  explicit FakeItemProvider(Config config) : config_(std::move(config)) {}

  // ---- ItemProvider

  std::vector<std::string> registeredTypeIdentifiers() const override {
    std::lock_guard lock(mutex_);
    return config_.registeredTypes;
  }

  bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const override {
    std::function<bool(std::string_view)> conformance;
    std::vector<std::string> types;
    {
      std::lock_guard lock(mutex_);
      conformance = config_.conformance;
      types = config_.registeredTypes;
      types.insert(types.end(), config_.alsoConformsTo.begin(), config_.alsoConformsTo.end());
    }
    if (conformance)
      return conformance(typeIdentifier);
    for (const auto& type : types) {
      if (conforms(type, typeIdentifier))
        return true;
    }
    return false;
  }

  std::optional<std::string> suggestedName() const override {
    std::lock_guard lock(mutex_);
    return config_.suggestedName;
  }

  void loadFileRepresentation(const std::string& typeIdentifier,
                              FileCompletion completion) override {
    FileResult result;
    {
      std::lock_guard lock(mutex_);
      fileLoadRequests_.push_back(typeIdentifier);
      result = config_.fileResult;
    }
    deliver([completion = std::move(completion), result = std::move(result)] {
      completion(result.fileURL, result.error);
    });
  }

  void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override {
    ItemResult result;
    {
      std::lock_guard lock(mutex_);
      itemLoadRequests_.push_back(typeIdentifier);
      result = config_.itemResult;
    }
    deliver([completion = std::move(completion), result = std::move(result)] {
      completion(result.item, result.error);
    });
  }

  // ---- Changing the fake. A load takes the settings in force when it is requested.

  void setSuggestedName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    config_.suggestedName = std::move(name);
  }
  void setFileResult(FileResult result) {
    std::lock_guard lock(mutex_);
    config_.fileResult = std::move(result);
  }
  void setItemResult(ItemResult result) {
    std::lock_guard lock(mutex_);
    config_.itemResult = std::move(result);
  }
  void setDelivery(Delivery delivery) {
    std::lock_guard lock(mutex_);
    config_.delivery = delivery;
  }

  // ---- What happened

  // The type identifiers of the loads asked for, in the order they were asked for.
  std::vector<std::string> fileLoadRequests() const {
    std::lock_guard lock(mutex_);
    return fileLoadRequests_;
  }
  std::vector<std::string> itemLoadRequests() const {
    std::lock_guard lock(mutex_);
    return itemLoadRequests_;
  }

  // ---- Held loads (Delivery::held). A held load that is never released is never completed.

  std::size_t heldLoads() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Waits until at least `count` loads are held, for loads requested from another thread.
  bool waitForHeldLoads(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return heldChanged_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
  }

  // Completes the oldest held load on the calling thread and returns when its completion has
  // returned; false when none is held.
  bool releaseNext() {
    platform::Block block;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty())
        return false;
      block = std::move(held_.front());
      held_.pop_front();
    }
    block();
    return true;
  }

  // Completes every held load, oldest first, including loads requested by those completions.
  // Returns how many it completed.
  std::size_t releaseAll() {
    std::size_t released = 0;
    while (releaseNext())
      ++released;
    return released;
  }

 private:
  void deliver(platform::Block block) {
    Delivery delivery;
    {
      std::lock_guard lock(mutex_);
      delivery = config_.delivery;
      if (delivery == Delivery::held) {
        held_.push_back(std::move(block));
        heldChanged_.notify_all();
        return;
      }
    }
    if (delivery == Delivery::inlineOnCaller)
      block();
    else
      platform::globalQueue().async(std::move(block));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable heldChanged_;
  Config config_;
  std::vector<std::string> fileLoadRequests_;
  std::vector<std::string> itemLoadRequests_;
  std::deque<platform::Block> held_;
};

}  // namespace tessary::desktop::testing
