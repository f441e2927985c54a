#pragma once

#include <string>
#include <string_view>

#include "desktop/Notifications.h"
#include "host/notify/Outcome.h"

namespace tessary::notify {

// The gettext domain of the program's texts.
inline constexpr const char* kTextDomain = "tessary-share";

using desktop::Urgency;
// What one notification of a post says.
using NotificationText = desktop::Notification;

// The notification for `outcome`, translated through kTextDomain. Failures are critical: a user
// who believes the files were shared may delete the originals.
[[nodiscard]] NotificationText notificationText(const Outcome& outcome);

}  // namespace tessary::notify
