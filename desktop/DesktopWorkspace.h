#pragma once

#include <optional>
#include <string>

#include "platform/Env.h"
#include "platform/Mutex.h"
#include "platform/Workspace.h"

namespace tessary::desktop {

// The desktop's applications, as desktop entries: an application is the desktop entry whose
// desktop file ID is its identifier followed by ".desktop", looked up in the "applications"
// folders of xdgDataHome and then of each of xdgDataDirs (platform/Env.h), read from `env` at
// every lookup. Nothing is read in advance and no desktop library is involved: a lookup reads the
// few files that may hold the ID, and a launch starts the program itself.
class DesktopWorkspace final : public platform::Workspace {
 public:
  explicit DesktopWorkspace(platform::Env& env = platform::Env::Default()) : env_(env) {}

  // The file URL of the entry, or none when there is no such entry, when it is hidden, or when
  // the program of its TryExec or Exec key is missing. The ID "a-b.desktop" is the file
  // applications/a-b.desktop, else applications/a/b.desktop, in the first folder that has either;
  // an entry with Hidden=true deletes the ID, hiding its entries in later folders whatever else it
  // holds (no Type, a missing program), and an entry that cannot be launched (no program, not an
  // application, not a valid desktop entry) makes way for them. An error when a file or folder that
  // may hold the answer cannot be read, or memory runs out.
  platform::Expected<std::optional<platform::URL>> urlForApplication(
      const std::string& bundleIdentifier) override;

  // Launches the entry at `application` (a file URL of a .desktop file) with `urls` through its
  // Exec line's field codes (platform/DesktopEntry.h), in the folder of its Path key. No shell is
  // involved: each path stays one argument whatever it contains. Each program starts as
  // spawnDetached (platform/Spawn.h) starts it: in a session of its own, on /dev/null, with no
  // descriptor of ours. The completion gets the first program's process ID, or the error that
  // kept one from starting, a program that could not be executed included. The programs are
  // reaped when they exit, by the worker that launched them or, if they run longer than a moment,
  // by threads of their own, so none lingers as a zombie.
  void open(const std::vector<platform::URL>& urls, const platform::URL& application,
            const platform::OpenConfiguration& configuration, OpenCompletion completion) override;

  // The activation token that the programs of later launches get, as both DESKTOP_STARTUP_ID and
  // XDG_ACTIVATION_TOKEN, so that the desktop lets the application's window take the focus. With
  // none, they get neither variable, whatever our own environment holds. Any thread.
  void setActivationToken(std::optional<std::string> token);

 private:
  platform::Env& env_;
  platform::Mutex mutex_;
  std::optional<std::string> activationToken_ GUARDED_BY(mutex_);
};

}  // namespace tessary::desktop
