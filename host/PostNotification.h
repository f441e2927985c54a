#pragma once

// The desktop notification of how a post ended, told from the same observations and report as
// standard error, so that the notification never says otherwise than the terminal would.

#include <cstddef>
#include <string_view>

#include "host/PostReport.h"
#include "host/notify/Outcome.h"

namespace tessary::host {

// What the post was to hand over.
struct SharedCounts {
  std::size_t files = 0;
  std::size_t links = 0;
};

// The outcome to notify of a post that was not cancelled. The cause of a post not handed over is
// the first sentence of `report`'s standard error, without the program's name.
[[nodiscard]] notify::Outcome notificationOutcome(const PostObservations& observed,
                                                  const PostReport& report, SharedCounts shared);

// The outcome to notify of a run that ended before its post (a usage error, nothing to share):
// not shared, with every line of `standardError`, each without the program's name, as its cause.
[[nodiscard]] notify::Outcome refusalOutcome(std::string_view standardError);

}  // namespace tessary::host
