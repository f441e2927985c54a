#pragma once

#include <string>
#include <string_view>

#include "host/notify/Outcome.h"

namespace tessary::notify {

// The gettext domain of the program's texts.
inline constexpr const char* kTextDomain = "tessary-share";

// Urgency levels of the desktop notification protocol.
enum class Urgency : unsigned char { low = 0, normal = 1, critical = 2 };

// What one notification says. The summary is plain text and never carries a file name or a
// cause; the body is already escaped for servers that read it as markup.
struct NotificationText {
  std::string summary{};
  std::string body{};
  Urgency urgency = Urgency::normal;

  bool operator==(const NotificationText&) const = default;
};

// The notification for `outcome`, translated through kTextDomain. Failures are critical: a user
// who believes the files were shared may delete the originals.
[[nodiscard]] NotificationText notificationText(const Outcome& outcome);

// `text` with & < > " and ' replaced by entities, for a body that the server may read as markup.
[[nodiscard]] std::string escapeMarkup(std::string_view text);

}  // namespace tessary::notify
