#pragma once

#include "desktop/Notifications.h"
#include "host/notify/NotificationText.h"
#include "host/notify/Outcome.h"

namespace tessary::platform {
class Env;
}

namespace tessary::notify {

using desktop::Delivery;
using desktop::NotifierSettings;

// Tells the desktop user how the post ended: the session bus is found through `env`, and with
// none it returns at once without loading GIO. The result may be ignored.
Delivery notifyOutcome(platform::Env& env, const Outcome& outcome,
                       const NotifierSettings& settings = {});

}  // namespace tessary::notify
