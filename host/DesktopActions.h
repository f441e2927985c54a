#pragma once

// "Share with Tessary" in the file managers of the current user: a GNOME Files script, a Dolphin
// service menu, a Thunar Send To entry and a Nemo action, under $XDG_DATA_HOME. GNOME Files reads
// scripts only from the user's own folder, so these entries are the way to offer it there; the
// other three are also installed system-wide with the program. Dolphin and Thunar let the user's
// copy, of the same name, take the system one's place; Nemo shows both, so the user's Nemo action
// is left out while a system one is installed. Likewise the GNOME Files script, while GNOME Files'
// module of ours (host/nautilus) is installed: it offers the item in the context menu itself.
//
// The entries' text comes from the project's data folder, embedded at build time. The copies for
// the user run `program` by its full path, so they work whether or not it is on PATH.
//
// Only files this program wrote are replaced or removed: a file at an entry's place whose content
// is not what this or an earlier release installs (for any program path) is the user's, and is
// left alone with its name on standard error. Symbolic links there are never followed.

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
  // What earlier releases wrote here, as `text` is (their command set as desktopActionText sets
  // it, their Dependencies left as they are).
  std::vector<std::string_view> earlierTexts = {};
};

// The user's entries, in the order they are installed.
const std::vector<DesktopActionFile>& desktopActionFiles();

// The text of `file` with its command set to `program`, quoted as its file manager splits it; a
// Nemo action's Dependencies name `program` too, since Nemo hides an action whose dependency is
// not on PATH. Fails when `program` cannot be written there: a line break, or a "%", which the
// file managers would take for a field code.
platform::Expected<std::string> desktopActionText(const DesktopActionFile& file,
                                                  const std::filesystem::path& program);

// Whether `content` is what this release or an earlier one writes for `file`, for some program.
bool isDesktopActionText(const DesktopActionFile& file, std::string_view content);

// Writes every entry under xdgDataHome(env), each replacing what was there in one step, and
// answers the paths written. `program` must be absolute. An entry whose place holds a file of the
// user's, and the Nemo action while nemo/actions of one of xdgDataDirs(env) holds one of ours
// (an earlier copy of the user's is then removed), and the GNOME Files script while
// libtessary-share-nautilus.so is in GNOME Files' extension folder (found at build time;
// TESSARY_NAUTILUS_EXTENSION_DIR names another, for tests), are left out and named on standard
// error, an earlier copy of the user's removed.
// Fails without a data home (XDG_DATA_HOME and HOME not absolute), before writing anything when
// `program` cannot be written into an entry, and at the first file that cannot be written; those
// written before it stay.
platform::Expected<std::vector<std::filesystem::path>> installDesktopActions(
    platform::Env& env, const std::filesystem::path& program);

// Removes the entries installDesktopActions() writes, and then each of their folders below the
// data home that is left empty, and answers the paths removed; entries that are not there are
// skipped, files of the user's at their places are named on standard error and stay. Fails
// without a data home, or when an entry's place cannot be looked at or removed.
platform::Expected<std::vector<std::filesystem::path>> removeDesktopActions(platform::Env& env);

}  // namespace tessary::host
