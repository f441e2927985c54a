#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/Error.h"

namespace tessary::extension {

// How a post ended, as the extension saw it: the log tells a developer, this tells the host,
// which tells the person who shared. A plain value.
struct PostOutcome {
  // The step at which making the package failed.
  enum class Step { replacementDirectory, packageDirectory, filesFolder };
  struct DirectoryFailure {
    Step step;
    platform::Error error;
  };
  std::optional<DirectoryFailure> directoryFailure = {};

  // The package directory, once made; also when its "Files" folder could not be made.
  std::optional<platform::Path> package = {};

  // A file that was to be in the package and is not: the name it was shared under (the
  // provider's suggested name, or the loaded file's own; raw bytes, perhaps empty) and why.
  struct UnstoredFile {
    std::string name;
    platform::Error error;
  };
  // In the order they failed.
  std::vector<UnstoredFile> unstoredFiles = {};

  std::optional<platform::Error> manifestError = {};

  // The main application asked for, and whether it was found.
  std::string applicationIdentifier = {};
  bool applicationFound = false;
  // Why the lookup could not tell whether the application is there (out of descriptors, say).
  std::optional<platform::Error> lookupError = {};
  // Set once the open request has completed: whether it succeeded, and its error.
  std::optional<bool> launched = {};
  std::optional<platform::Error> launchError = {};
};

// Told the outcome once, on the main thread, just before the share request is completed. Not
// told when the post is cancelled, or when the controller is gone before the post ends.
using PostOutcomeHandler = std::function<void(const PostOutcome&)>;

}  // namespace tessary::extension
