#pragma once

// Process-wide broadcast of named events, such as the application being about to terminate.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

namespace tessary::platform {

// Posted by the host just before the process exits in an orderly way, on the thread that exits.
inline constexpr std::string_view kApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";

// Delivers a posted name to every observer registered for it, synchronously, on the posting
// thread, in the order of registration. An observer is identified by an address of the caller's
// choosing (normally `this`), which the centre never dereferences.
//
// Callbacks run outside the centre's lock, so a callback may post, add or remove observers. Once
// removeObserver() has returned, none of that observer's callbacks is running or will run, so an
// object may remove itself in its destructor and be sure it is never called afterwards. A callback
// that removes its own observer does not wait for itself; one that removes another observer may
// wait for that observer's callback on another thread. All methods may be called from any thread.
class NotificationCenter {
 public:
  using Callback = std::function<void()>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's centre. Never destroyed.
  static NotificationCenter& defaultCenter();

  // Registers `callback` for `name`, from any sender. Registering twice calls it twice.
  void addObserver(const void* observer, std::string_view name, Callback callback);

  // Removes every registration of `observer`, then waits for its callbacks still running on
  // other threads.
  void removeObserver(const void* observer);

  // Calls the callbacks registered for `name` at the moment of the call.
  void post(std::string_view name);

 private:
  struct Registration {
    const void* observer;
    std::string name;
    Callback callback;
    // Held while the callback runs; recursive so that a callback may remove its own observer.
    RecursiveMutex running;
    bool active GUARDED_BY(running) = true;
  };

  Mutex lock_;
  std::vector<std::shared_ptr<Registration>> registrations_ GUARDED_BY(lock_);
};

}  // namespace tessary::platform
