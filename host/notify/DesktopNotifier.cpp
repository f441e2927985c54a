/*
 * Finds the session bus address, builds the outcome's text and sends it, in that order, so that
 * without a bus no text is built.
 */
#include "host/notify/DesktopNotifier.h"

#include <exception>

#include "platform/Env.h"

namespace tessary::notify {

Delivery notifyOutcome(platform::Env& env, const Outcome& outcome,
                       const NotifierSettings& settings) {
  try {
    const auto address =
        desktop::sessionBusAddress(env.environmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                   env.environmentVariable("XDG_RUNTIME_DIR"));
    if (!address)
      return {.status = Delivery::Status::noBus, .detail = {}};
    return desktop::sendNotification(notificationText(outcome), *address, settings);
  } catch (const std::exception& e) {
    // Standard exceptions become a failed Delivery, so a caller can go on without a try block.
    return {.status = Delivery::Status::failed, .detail = e.what()};
  }
}

}  // namespace tessary::notify
