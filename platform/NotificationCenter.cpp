#include "platform/NotificationCenter.h"

#include <algorithm>

namespace tessary::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: objects may remove themselves while static objects are torn down.
  static auto* center = new NotificationCenter;
  return *center;
}

void NotificationCenter::addObserver(const void* observer, std::string_view name,
                                     Callback callback) {
  auto registration = std::make_shared<Registration>();
  registration->observer = observer;
  registration->name = std::string(name);
  registration->callback = std::move(callback);
  MutexLock guard(lock_);
  registrations_.push_back(std::move(registration));
}

void NotificationCenter::removeObserver(const void* observer) {
  std::vector<std::shared_ptr<Registration>> removed;
  {
    MutexLock guard(lock_);
    for (auto& registration : registrations_) {
      if (registration->observer == observer)
        removed.push_back(registration);
    }
    std::erase_if(registrations_,
                  [&](const auto& registration) { return registration->observer == observer; });
  }
  // A post that took its snapshot before the removal may be about to call, or be calling, one of
  // these callbacks; taking each one's lock waits for it and marks it so that it is skipped.
  for (auto& registration : removed) {
    RecursiveMutexLock running(registration->running);
    registration->active = false;
  }
}

void NotificationCenter::post(std::string_view name) {
  std::vector<std::shared_ptr<Registration>> due;
  {
    MutexLock guard(lock_);
    for (const auto& registration : registrations_) {
      if (registration->name == name)
        due.push_back(registration);
    }
  }
  for (const auto& registration : due) {
    RecursiveMutexLock running(registration->running);
    if (registration->active)
      registration->callback();
  }
}

}  // namespace tessary::platform
