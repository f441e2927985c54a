#pragma once

#include "platform/Workspace.h"

namespace platform {

// The desktop's applications as GIO knows them: an application is the desktop entry whose
// desktop file ID is its identifier followed by ".desktop", looked up in the "applications"
// folders of $XDG_DATA_HOME and then $XDG_DATA_DIRS.
//
// GIO reads those variables once per process, on first use; set them before.
class GioWorkspace final : public Workspace {
 public:
  // The file URL of the entry, or none when there is no such entry, when it is hidden, or when
  // the program in its Exec line is missing (GIO skips such entries).
  std::optional<URL> urlForApplication(const std::string& bundleIdentifier) override;

  // Launches the entry at `application` (a file URL of a .desktop file) with `urls` through its
  // Exec line's field codes. No shell is involved: each path stays one argument whatever it
  // contains. The program reads its standard input from /dev/null, shares our standard output and
  // error, and is not our child once started, so it never lingers as a zombie. The completion
  // gets the program's process ID when GIO reports one (0 otherwise), or GIO's error, with the
  // domain named by its quark (for example "g-exec-error-quark").
  void open(const std::vector<URL>& urls, const URL& application,
            const OpenConfiguration& configuration, OpenCompletion completion) override;
};

}  // namespace platform
