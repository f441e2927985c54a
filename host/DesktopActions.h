#pragma once

// "Share with Tessary" in the file managers of the current user: a GNOME Files script, a Dolphin
// service menu, a Thunar Send To entry and a Nemo action, under $XDG_DATA_HOME. GNOME Files reads
// scripts only from the user's own folder, so these entries are the way to offer it there; the
// other three are also installed system-wide with the program, and the user's copies, which have
// the same names, take their place.
//
// The entries' text comes from the project's data folder, embedded at build time. The copies for
// the user run `program` by its full path, so they work whether or not it is on PATH.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Env.h"
#include "platform/Expected.h"

namespace tessary::host {

struct DesktopActionFile {
  // How the file manager turns the entry's command into a program and its arguments.
  enum class Syntax {
    shellScript,   // run by /bin/sh
    desktopEntry,  // an Exec key as desktop entries have it (Dolphin, Thunar)
    nemoAction,    // an Exec key split as a shell would split it (Nemo)
  };
  // Below $XDG_DATA_HOME, such as "nautilus/scripts/Share with Tessary".
  std::filesystem::path relativePath;
  Syntax syntax = Syntax::desktopEntry;
  // As installed system-wide, running tessary-share from PATH.
  std::string_view text;
  // GNOME Files runs only executable scripts, and Dolphin reads a user's service menu only when
  // it is executable.
  bool executable = false;
};

// The user's entries, in the order they are installed.
const std::vector<DesktopActionFile>& desktopActionFiles();

// The text of `file` with its command set to `program`, quoted as its file manager splits it.
// Fails when `program` cannot be written there: a line break, or a "%", which the file managers
// would take for a field code.
platform::Expected<std::string> desktopActionText(const DesktopActionFile& file,
                                                  const std::filesystem::path& program);

// Writes every entry under xdgDataHome(env), each replacing what was there in one step, and
// answers the paths written. `program` must be absolute. Stops at the first file that cannot be
// written; those written before it stay.
platform::Expected<std::vector<std::filesystem::path>> installDesktopActions(
    platform::Env& env, const std::filesystem::path& program);

// Removes the entries installDesktopActions() writes and answers the paths removed; entries that
// are not there are skipped. The folders stay: they are the file managers' own.
platform::Expected<std::vector<std::filesystem::path>> removeDesktopActions(platform::Env& env);

}  // namespace tessary::host
