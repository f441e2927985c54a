#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// What a program declares about itself: its identifier and its information dictionary, whose
// keys are the ones the rest of the system looks for ("CFBundleExecutable",
// "CFBundlePackageType", "NSExtension").
struct Bundle {
  std::optional<std::string> bundleIdentifier;
  nlohmann::json infoDictionary = nlohmann::json::object();

  // The value for `key`, or none when the dictionary has no such key.
  std::optional<nlohmann::json> objectForInfoDictionaryKey(std::string_view key) const;
};

// The bundle of the running program. Until setMainBundle() is called it is a bundle without an
// identifier whose executable is the program's name. Any thread.
std::shared_ptr<const Bundle> mainBundle();

// Replaces the main bundle. The host calls it once at start; tests call it to vary the bundle.
// Any thread; readers see either the old or the new bundle.
void setMainBundle(Bundle bundle);

}  // namespace tessary::platform
