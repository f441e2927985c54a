#include "host/HostServices.h"

#include <algorithm>

#include "host/Attachments.h"
#include "platform/Dispatch.h"

namespace tessary::host {

void HostExtensionContext::completeRequestReturningItems() {
  // A request ends once; a second ending changes nothing.
  if (state_ != State::open)
    return;
  state_ = State::completed;
  platform::mainQueue().stop();
}

void HostExtensionContext::cancelRequest(const platform::Error& error) {
  if (state_ != State::open)
    return;
  state_ = State::cancelled;
  cancelError_ = error;
  platform::mainQueue().stop();
}

platform::Expected<platform::Path> PackageRecordingEnv::makeItemReplacementDirectory() {
  auto made = EnvWrapper::makeItemReplacementDirectory();
  std::lock_guard guard(mutex_);
  if (made)
    replacementDirectories_.push_back(made.value());
  else
    replacementDirectoryError_ = made.error();
  return made;
}

std::optional<platform::Error> PackageRecordingEnv::createDirectory(const platform::Path& path,
                                                                    bool withIntermediates) {
  auto error = EnvWrapper::createDirectory(path, withIntermediates);
  std::lock_guard guard(mutex_);
  auto inside = [this](const platform::Path& folder) {
    return std::find(replacementDirectories_.begin(), replacementDirectories_.end(), folder) !=
           replacementDirectories_.end();
  };
  if (error) {
    if (!packageDirectoryError_ &&
        (inside(path.parent_path()) || inside(path.parent_path().parent_path())))
      packageDirectoryError_ = error;
    return error;
  }
  if (!package_ && inside(path.parent_path()) &&
      path.filename().string().ends_with(".tessary-package"))
    package_ = path;
  return std::nullopt;
}

void StoreFailures::fileNotStored(std::string name, platform::Error error) {
  std::lock_guard guard(mutex_);
  files_.push_back({std::move(name), std::move(error)});
}

void StoreFailures::manifestNotWritten(platform::Error error) {
  std::lock_guard guard(mutex_);
  manifest_ = std::move(error);
}

std::vector<StoreFailures::File> StoreFailures::files() const {
  std::lock_guard guard(mutex_);
  return files_;
}

std::optional<platform::Error> StoreFailures::manifest() const {
  std::lock_guard guard(mutex_);
  return manifest_;
}

bool PackageRecordingEnv::isInPackage(const platform::Path& path, std::string_view parent) const {
  std::lock_guard guard(mutex_);
  if (!package_)
    return false;
  return parent.empty() ? path.parent_path() == *package_
                        : path.parent_path() == *package_ / parent;
}

std::optional<platform::Error> PackageRecordingEnv::copyFile(const platform::Path& from,
                                                             const platform::Path& to) {
  auto error = EnvWrapper::copyFile(from, to);
  if (error && isInPackage(to, "Files"))
    storeFailures_.fileNotStored(printable(from.filename().native()), *error);
  return error;
}

std::optional<platform::Error> PackageRecordingEnv::writeFile(const platform::Path& path,
                                                              std::string_view bytes) {
  auto error = EnvWrapper::writeFile(path, bytes);
  if (error && path.filename() == "Info.json" && isInPackage(path))
    storeFailures_.manifestNotWritten(*error);
  return error;
}

std::optional<platform::Path> PackageRecordingEnv::package() const {
  std::lock_guard guard(mutex_);
  return package_;
}

std::optional<platform::Error> PackageRecordingEnv::replacementDirectoryError() const {
  std::lock_guard guard(mutex_);
  return replacementDirectoryError_;
}

std::optional<platform::Error> PackageRecordingEnv::packageDirectoryError() const {
  std::lock_guard guard(mutex_);
  return packageDirectoryError_;
}

void LoadWatchingProvider::loadFileRepresentation(const std::string& typeIdentifier,
                                                  FileCompletion completion) {
  target_->loadFileRepresentation(
      typeIdentifier,
      [name = name_, &failures = failures_, completion = std::move(completion)](
          std::optional<platform::URL> fileURL, std::optional<platform::Error> error) {
        // The extension stores nothing for such a load, as it treats it as a failed one.
        if (!fileURL || error) {
          failures.fileNotStored(
              name, error.value_or(platform::Error{std::string(platform::kPosixErrorDomain), 0,
                                                   "the file could not be loaded"}));
        }
        completion(std::move(fileURL), std::move(error));
      });
}

std::optional<platform::URL> ObservingWorkspace::urlForApplication(
    const std::string& bundleIdentifier) {
  auto found = target_->urlForApplication(bundleIdentifier);
  std::lock_guard guard(shared_->mutex);
  shared_->observations.lookedUp.push_back(bundleIdentifier);
  shared_->observations.applicationFound = found.has_value();
  return found;
}

void ObservingWorkspace::open(const std::vector<platform::URL>& urls,
                              const platform::URL& application,
                              const platform::OpenConfiguration& configuration,
                              OpenCompletion completion) {
  {
    std::lock_guard guard(shared_->mutex);
    shared_->observations.openRequested = true;
  }
  target_->open(urls, application, configuration,
                [shared = shared_, completion = std::move(completion)](
                    std::optional<platform::RunningApplication> running,
                    std::optional<platform::Error> error) {
                  {
                    std::lock_guard guard(shared->mutex);
                    shared->observations.launched = !error.has_value();
                    shared->observations.launchError = error;
                  }
                  completion(std::move(running), std::move(error));
                });
}

ObservingWorkspace::Observations ObservingWorkspace::observations() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->observations;
}

}  // namespace tessary::host
