#pragma once

#include "platform/Env.h"
#include "platform/Workspace.h"

namespace platform {

// The desktop's applications as GIO knows them: an application is the desktop entry whose
// desktop file ID is its identifier followed by ".desktop", looked up in the "applications"
// folders of xdgDataHome and then of each of xdgDataDirs (platform/Env.h), read from `env` at
// every lookup.
class GioWorkspace final : public Workspace {
 public:
  explicit GioWorkspace(Env& env = Env::Default()) : env_(env) {}

  // The file URL of the entry, or none when there is no such entry, when it is hidden, or when
  // the program in its Exec line is missing. The lookup answers what GIO's own would, without
  // reading every desktop entry of the system first: the ID "a-b.desktop" is the file
  // applications/a-b.desktop, else applications/a/b.desktop, in the first folder that has either;
  // a hidden entry hides the ID's entries of later folders, and an entry GIO cannot launch (no
  // program, not an application) makes way for them.
  std::optional<URL> urlForApplication(const std::string& bundleIdentifier) override;

  // Launches the entry at `application` (a file URL of a .desktop file) with `urls` through its
  // Exec line's field codes. No shell is involved: each path stays one argument whatever it
  // contains. The program reads its standard input from /dev/null, shares our standard output and
  // error and no other descriptor. It is our child, reaped when it exits by the worker that
  // launched it or, if it runs longer than a moment, by a thread of its own, so it never lingers
  // as a zombie. The completion gets the program's process ID when GIO reports one
  // (0 otherwise), or GIO's error, with the domain named by its quark (for example
  // "g-exec-error-quark").
  void open(const std::vector<URL>& urls, const URL& application,
            const OpenConfiguration& configuration, OpenCompletion completion) override;

 private:
  Env& env_;
};

}  // namespace platform
