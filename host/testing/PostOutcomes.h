#pragma once

// Outcomes of a post for the tests of what the host makes of them.

#include <string>
#include <utility>

#include "TessaryShareExtension/PostOutcome.h"

namespace tessary::host::testing {

inline platform::Error diskFull(std::string message) {
  return platform::Error{"NSPOSIXErrorDomain", 28, std::move(message)};
}

// A post that went as it should: the package made, the application found and started.
inline extension::PostOutcome handedOver() {
  return extension::PostOutcome{.package = "/tmp/T.x/p.tessary-package",
                                .applicationIdentifier = "com.marlowen.Tessary",
                                .applicationFound = true,
                                .launched = true};
}

}  // namespace tessary::host::testing
