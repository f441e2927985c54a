#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Expected.h"
#include "platform/URL.h"

namespace tessary::platform {

// How an application is opened. Nothing is configurable yet; the type keeps the call's shape.
struct OpenConfiguration {};

struct RunningApplication {
  pid_t processIdentifier = 0;
  // How the application was given the URLs, in words for the log: as they are, or by a way into
  // its sandbox. Empty when the workspace does not say.
  std::string delivery = {};
  // Each folder that the launch moved to where the application can reach it, from where it was
  // to where it is now; empty when nothing moved.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved = {};
};

// The desktop's registry of applications.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // The application registered under `bundleIdentifier`, or none when there is no such
  // application. A lookup that cannot tell (out of descriptors or memory, a folder it may not
  // read) is an error, never a "none". Any thread.
  virtual Expected<std::optional<URL>> urlForApplication(const std::string& bundleIdentifier) = 0;

  using OpenCompletion = std::function<void(std::optional<RunningApplication> application,
                                            std::optional<Error> error)>;
  // Opens `urls` with `application`. Returns at once; calls `completion` exactly once, later, on
  // a background thread, with the launched application or the launch's error. Any thread.
  virtual void open(const std::vector<URL>& urls, const URL& application,
                    const OpenConfiguration& configuration, OpenCompletion completion) = 0;
};

}  // namespace tessary::platform
