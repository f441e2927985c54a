#pragma once

#include <optional>
#include <string>

#include "platform/Bundle.h"

namespace tessary::host {

// Tests point the program at another main application by running it with this environment
// variable: set and not empty, it replaces the bundle identifier; set and empty, the bundle has
// no identifier. Nothing else reads it.
inline constexpr const char kBundleIdentifierTestVariable[] = "TESSARY_SHARE_BUNDLE_ID";

// The extension's bundle as the build describes it, with `identifierOverride` (the value of the
// variable above, when it is set) applied.
platform::Bundle shareExtensionBundle(const std::optional<std::string>& identifierOverride);

}  // namespace tessary::host
