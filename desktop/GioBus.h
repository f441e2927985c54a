#pragma once

// What every exchange of ours on a bus shares: a deadline that holds even where GDBus has none,
// and a connection of the exchange's own.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "desktop/Gio.h"
#include "platform/Mutex.h"

namespace tessary::desktop {

// Cancels `cancellable` when the deadline passes before the exchange is over. GDBus has no
// timeout for connecting and authenticating, so a bus that accepts the connection and then says
// nothing would otherwise hold the program.
class Watchdog {
 public:
  Watchdog(const Gio& gio, GCancellable* cancellable,
           std::chrono::steady_clock::time_point deadline)
      : thread_([this, &gio, cancellable, deadline] {
          if (!waitForTheEnd(deadline))
            gio.cancellableCancel(cancellable);
        }) {}
  ~Watchdog() {
    {
      platform::MutexLock lock(mutex_);
      over_ = true;
    }
    done_.signal();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // Whether the exchange was over by `deadline`.
  bool waitForTheEnd(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    while (!over_) {
      if (!done_.waitUntil(mutex_, deadline) && std::chrono::steady_clock::now() >= deadline)
        return over_;
    }
    return true;
  }

  platform::Mutex mutex_;
  platform::CondVar done_;
  bool over_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The time left before `deadline`, as a GDBus call's timeout.
inline gint remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, and a millisecond more: a call that GDBus times out must end at or after the
  // deadline, or it would be taken for a refusal rather than for silence.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) +
      std::chrono::milliseconds(1);
  // Zero and below mean GDBus's own default of 25 s; one millisecond still fails at once.
  return static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 600000));
}

// A connection of our own to the bus at `address` (UTF-8), registered with the bus by the time it
// is returned; null with `error` set when it cannot be had by `deadline` or before `cancellable`
// is cancelled. Unlike the process's shared connection it is closed when its last reference goes,
// and it never ends the process when the bus goes away. It is not flagged as a message bus
// connection, so that GDBus does not send its Hello, which it does without a timeout or
// cancellation; ours has both.
inline GDBusConnection* connectPrivately(const Gio& gio, const std::string& address,
                                         std::chrono::steady_clock::time_point deadline,
                                         GCancellable* cancellable, GError** error) {
  GDBusConnection* connection = gio.connectionNewForAddressSync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable, error);
  if (connection == nullptr)
    return nullptr;
  GVariant* hello = gio.connectionCallSync(connection, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           remainingMilliseconds(deadline), cancellable, error);
  if (hello == nullptr) {
    gio.objectUnref(connection);
    return nullptr;
  }
  gio.variantUnref(hello);
  return connection;
}

}  // namespace tessary::desktop
