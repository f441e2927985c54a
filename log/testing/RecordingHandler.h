#pragma once

#include <any>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/ZkLogger.h"

namespace tessary::log::testing {

// A handler that keeps every record it receives, for tests that check what was logged.
class RecordingHandler : public ZkLogHandler {
 public:
  struct Record {
    ZkLogLevel level;
    std::string file, function;
    int line;
    std::optional<std::string> context;
    std::string message;
    bool hasUserInfo;
  };

  void log(ZkLogLevel level, std::string_view file, std::string_view function, int line,
           const std::optional<std::string>& context, std::string_view message,
           const std::any& userInfo) override {
    std::function<void()> callback;
    {
      std::lock_guard guard(mutex_);
      records_.push_back({level, std::string(file), std::string(function), line, context,
                          std::string(message), userInfo.has_value()});
      callback = onRecord;
    }
    if (callback)
      callback();
  }

  void flush() override {
    std::lock_guard guard(mutex_);
    ++flushes_;
  }

  std::vector<Record> records() const {
    std::lock_guard guard(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_)
      out.push_back(record.message);
    return out;
  }
  int flushes() const {
    std::lock_guard guard(mutex_);
    return flushes_;
  }

  // Called after each record is stored, outside the handler's lock. Set it before logging.
  std::function<void()> onRecord;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  int flushes_ = 0;
};

// Adds a RecordingHandler to the shared hub for the life of the object, so that a test sees the
// records the global logger makes.
class ScopedHubRecorder {
 public:
  ScopedHubRecorder() : handler_(std::make_shared<RecordingHandler>()) {
    ZkLogHub::shared()->addHandler(handler_);
  }
  ~ScopedHubRecorder() { ZkLogHub::shared()->removeHandler(*handler_); }
  ScopedHubRecorder(const ScopedHubRecorder&) = delete;
  ScopedHubRecorder& operator=(const ScopedHubRecorder&) = delete;

  RecordingHandler& operator*() const { return *handler_; }
  RecordingHandler* operator->() const { return handler_.get(); }

 private:
  std::shared_ptr<RecordingHandler> handler_;
};

}  // namespace tessary::log::testing
