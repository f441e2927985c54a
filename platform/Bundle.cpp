#include "platform/Bundle.h"

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

Bundle defaultBundle() {
  Bundle bundle;
  bundle.infoDictionary["CFBundleExecutable"] = program_invocation_short_name;
  return bundle;
}

std::atomic<std::shared_ptr<const Bundle>>& slot() {
  // Never destroyed: log records read it until the process ends.
  static auto* current = new std::atomic<std::shared_ptr<const Bundle>>(
      std::make_shared<const Bundle>(defaultBundle()));
  return *current;
}

}  // namespace

std::optional<nlohmann::json> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (!infoDictionary.is_object())
    return std::nullopt;
  const auto found = infoDictionary.find(key);
  if (found == infoDictionary.end())
    return std::nullopt;
  return *found;
}

std::shared_ptr<const Bundle> mainBundle() {
  return slot().load();
}

void setMainBundle(Bundle bundle) {
  slot().store(std::make_shared<const Bundle>(std::move(bundle)));
}

}  // namespace platform
