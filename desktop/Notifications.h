#pragma once

// Desktop notifications: one message to the session's notification server over D-Bus.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::desktop {

// Urgency levels of the desktop notification protocol.
enum class Urgency : unsigned char { low = 0, normal = 1, critical = 2 };

// What one notification says, in plain text. The summary is shown as it is; the body is escaped
// on its way to a server that reads bodies as markup.
struct Notification {
  std::string summary{};
  std::string body{};
  Urgency urgency = Urgency::normal;

  bool operator==(const Notification&) const = default;
};

// `text` with & < > " and ' replaced by entities, for a server that reads the body as markup.
[[nodiscard]] std::string escapeMarkup(std::string_view text);

// What became of one notification. Only for diagnostics: nothing the program does depends on it.
struct Delivery {
  enum class Status {
    shown,     // the notification server accepted it
    noBus,     // there is no session bus to ask
    noGio,     // GIO could not be loaded
    failed,    // the bus or the server refused, or the connection failed
    timedOut,  // no answer within the bound
  };
  Status status = Status::noBus;
  // GLib's or the loader's message when it did not succeed.
  std::string detail{};
};

struct NotifierSettings {
  // The application's identifier: the icon name and the desktop entry the server may show the
  // notification under. Empty: a generic icon and no entry.
  std::string applicationId{};
  // The longest the whole exchange may take, connecting included.
  std::chrono::milliseconds bound{1000};
};

// The address of the session bus, from the values of DBUS_SESSION_BUS_ADDRESS and
// XDG_RUNTIME_DIR: the first when it is set and not empty, else the socket "bus" in the second.
// None when neither is set: no session, and no bus started for the occasion either.
[[nodiscard]] std::optional<std::string> sessionBusAddress(
    const std::optional<std::string>& dbusSessionBusAddress,
    const std::optional<std::string>& xdgRuntimeDir);

// Shows `notification` through the desktop's notification server on the bus at `busAddress`. Loads
// GIO on first use (the program does not link it); a failure of any kind comes back as the result,
// within settings.bound, and never ends the process. Any thread; concurrent calls take turns.
[[nodiscard]] Delivery sendNotification(const Notification& notification,
                                        const std::string& busAddress,
                                        const NotifierSettings& settings);

}  // namespace tessary::desktop
