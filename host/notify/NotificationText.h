#pragma once

#include <string>
#include <string_view>

#include "host/notify/Outcome.h"

namespace tessary::notify {

// The gettext domain of the program's texts.
inline constexpr const char* kTextDomain = "tessary-share";

// Urgency levels of the desktop notification protocol.
enum class Urgency : unsigned char { low = 0, normal = 1, critical = 2 };

// What one notification says, in plain text. The summary never carries a file name or a cause,
// so that it can be shown as it is; the body is escaped on its way to a server that reads
// bodies as markup.
struct NotificationText {
  std::string summary{};
  std::string body{};
  Urgency urgency = Urgency::normal;

  bool operator==(const NotificationText&) const = default;
};

// The notification for `outcome`, translated through kTextDomain. Failures are critical: a user
// who believes the files were shared may delete the originals.
[[nodiscard]] NotificationText notificationText(const Outcome& outcome);

// `text` with & < > " and ' replaced by entities, for a server that reads the body as markup.
[[nodiscard]] std::string escapeMarkup(std::string_view text);

}  // namespace tessary::notify
