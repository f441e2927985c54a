/*
 * Builds the bundle from built-in constants and keeps its identifier and the dictionary's
 * CFBundleIdentifier in step: both hold the same value, or both are absent when the override is
 * empty.
 */
#include "host/ShareBundle.h"

#include "host/BuildInfo.h"

namespace tessary::host {

platform::Bundle shareExtensionBundle(const std::optional<std::string>& identifierOverride) {
  platform::Bundle bundle;
  // Throws if the constant is not valid JSON.
  bundle.infoDictionary = nlohmann::json::parse(kShareBundleInfo);
  bundle.bundleIdentifier = kShareBundleIdentifier;
  if (identifierOverride) {
    if (identifierOverride->empty())
      bundle.bundleIdentifier.reset();
    else
      bundle.bundleIdentifier = *identifierOverride;
  }
  if (bundle.bundleIdentifier)
    bundle.infoDictionary["CFBundleIdentifier"] = *bundle.bundleIdentifier;
  else
    bundle.infoDictionary.erase("CFBundleIdentifier");
  return bundle;
}

}  // namespace tessary::host
