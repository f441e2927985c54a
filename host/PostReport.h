#pragma once

// How the program ends, decided from what was observed of the post: the exit status, what it
// says on standard error, and the package's path on standard output.

#include <optional>
#include <string>
#include <vector>

#include "TessaryShareExtension/PostOutcome.h"
#include "platform/Env.h"

namespace tessary::host {

struct PostObservations {
  bool cancelled = false;
  // What the extension reported; none when it reported nothing.
  std::optional<extension::PostOutcome> outcome = {};
  // Where the package was to be made.
  platform::Path temporaryDirectory = {};
  // The folders the desktop searches for the main application's entry, in its order; the first
  // is the user's own.
  std::vector<platform::Path> applicationFolders = {};
};

struct PostReport {
  int status = 1;
  // Whole lines, each starting with "tessary-share: ".
  std::string standardError;
  // The package's path and a line break, when there is a package the main application can read.
  std::string standardOutput;
};

// A pure function: the same observations always give the same report.
PostReport reportPost(const PostObservations& observed);

}  // namespace tessary::host
