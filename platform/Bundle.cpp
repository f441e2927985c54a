#include "platform/Bundle.h"

#include <cerrno>

#include "platform/Mutex.h"

namespace tessary::platform {
namespace {

Bundle defaultBundle() {
  Bundle bundle;
  bundle.infoDictionary["CFBundleExecutable"] = program_invocation_short_name;
  return bundle;
}

// A plain lock rather than std::atomic<std::shared_ptr>: ThreadSanitizer cannot see through
// libstdc++'s lock bit in the latter and reports races that are not there.
struct Slot {
  Mutex mutex;
  std::shared_ptr<const Bundle> bundle GUARDED_BY(mutex) =
      std::make_shared<const Bundle>(defaultBundle());
};

Slot& slot() {
  // Never destroyed: log records read it until the process ends.
  static auto* current = new Slot;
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
  Slot& current = slot();
  MutexLock lock(current.mutex);
  return current.bundle;
}

void setMainBundle(Bundle bundle) {
  auto replacement = std::make_shared<const Bundle>(std::move(bundle));
  Slot& current = slot();
  MutexLock lock(current.mutex);
  current.bundle.swap(replacement);
}

}  // namespace tessary::platform
