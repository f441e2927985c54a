#pragma once

// What the host gives the extension and how it learns the outcome of a request without looking
// inside the extension: the request itself, and wrappers around the Env and the Workspace that
// watch what the extension asks of them.

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/ExtensionContext.h"
#include "platform/ItemProvider.h"
#include "platform/Workspace.h"

namespace tessary::host {

// The share request. Ending it stops the main queue, so that the host's run of the queue returns.
class HostExtensionContext final : public platform::ExtensionContext {
 public:
  enum class State { open, completed, cancelled };

  explicit HostExtensionContext(std::vector<std::any> items) : items_(std::move(items)) {}

  std::vector<std::any> inputItems() const override { return items_; }
  void completeRequestReturningItems() override;
  void cancelRequest(const platform::Error& error) override;

  State state() const { return state_; }
  const std::optional<platform::Error>& cancelError() const { return cancelError_; }

 private:
  std::vector<std::any> items_;
  State state_ = State::open;
  std::optional<platform::Error> cancelError_;
};

// What the extension was to put into the package and could not: files whose load or copy failed,
// and the manifest. The extension only logs these; the host tells the person who shared. Any
// thread.
class StoreFailures {
 public:
  struct File {
    // The name the file was shared under, printable.
    std::string name;
    platform::Error error;
  };

  void fileNotStored(std::string name, platform::Error error);
  void manifestNotWritten(platform::Error error);

  // In the order they happened.
  std::vector<File> files() const;
  std::optional<platform::Error> manifest() const;

 private:
  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::optional<platform::Error> manifest_;
};

// Remembers the package directory the extension makes: a directory ending in ".tessary-package"
// created directly inside an item-replacement directory made through this Env; and notes the
// copies into it and the manifest that fail.
class PackageRecordingEnv final : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  platform::Expected<platform::Path> makeItemReplacementDirectory() override;
  std::optional<platform::Error> createDirectory(const platform::Path& path,
                                                 bool withIntermediates) override;
  std::optional<platform::Error> copyFile(const platform::Path& from,
                                          const platform::Path& to) override;
  std::optional<platform::Error> writeFile(const platform::Path& path,
                                           std::string_view bytes) override;

  // The package made, if any. Any thread.
  std::optional<platform::Path> package() const;
  // Why no item-replacement directory could be made, if that happened.
  std::optional<platform::Error> replacementDirectoryError() const;
  // Why a directory inside an item-replacement directory made here (the package, or its
  // "Files" folder) could not be made, if that happened.
  std::optional<platform::Error> packageDirectoryError() const;

  // Where failed copies into the package and a failed manifest are noted; file providers that
  // watch their loads (LoadWatchingProvider) note theirs here too.
  StoreFailures& storeFailures() { return storeFailures_; }

 private:
  bool isInPackage(const platform::Path& path, std::string_view parent = {}) const;

  mutable std::mutex mutex_;
  std::vector<platform::Path> replacementDirectories_;
  std::optional<platform::Path> package_;
  std::optional<platform::Error> replacementDirectoryError_;
  std::optional<platform::Error> packageDirectoryError_;
  StoreFailures storeFailures_;
};

// Forwards everything to a file's provider, and notes a file load that delivers no file (the file
// vanished or became unreadable after it was checked), since the extension then stores nothing.
// `failures` must outlive every load.
class LoadWatchingProvider final : public platform::ItemProvider {
 public:
  LoadWatchingProvider(std::shared_ptr<platform::ItemProvider> target, std::string name,
                       StoreFailures& failures)
      : target_(std::move(target)), name_(std::move(name)), failures_(failures) {}

  std::vector<std::string> registeredTypeIdentifiers() const override {
    return target_->registeredTypeIdentifiers();
  }
  bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const override {
    return target_->hasItemConformingToTypeIdentifier(typeIdentifier);
  }
  std::optional<std::string> suggestedName() const override { return target_->suggestedName(); }
  void loadFileRepresentation(const std::string& typeIdentifier,
                              FileCompletion completion) override;
  void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override {
    target_->loadItem(typeIdentifier, std::move(completion));
  }

 private:
  std::shared_ptr<platform::ItemProvider> target_;
  std::string name_;
  StoreFailures& failures_;
};

// Watches whether the main application was found and whether its launch succeeded.
class ObservingWorkspace final : public platform::Workspace {
 public:
  explicit ObservingWorkspace(std::shared_ptr<platform::Workspace> target)
      : target_(std::move(target)) {}

  std::optional<platform::URL> urlForApplication(const std::string& bundleIdentifier) override;
  void open(const std::vector<platform::URL>& urls, const platform::URL& application,
            const platform::OpenConfiguration& configuration, OpenCompletion completion) override;

  struct Observations {
    // Every identifier looked up, and whether the last lookup found an application.
    std::vector<std::string> lookedUp;
    bool applicationFound = false;
    bool openRequested = false;
    // Set once the open request has completed.
    std::optional<bool> launched;
    std::optional<platform::Error> launchError;
  };
  Observations observations() const;

 private:
  struct Shared {
    std::mutex mutex;
    Observations observations;
  };
  std::shared_ptr<platform::Workspace> target_;
  // Shared with the completion handler, which may run after this object is gone.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tessary::host
