#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/DesktopEntry.h"
#include "platform/Env.h"
#include "platform/Expected.h"
#include "platform/URL.h"

namespace tessary::desktop {

// What a command line that starts the program `flatpak` runs.
struct FlatpakRun {
  // The application that `flatpak run` starts, when that is certain: the first word after "run"
  // that is no option (less a "/arch/branch" after the ID), with every option before it one that
  // `flatpak run` knows, and each that takes a value holding it after "=" (flatpak takes the
  // first word without a "-" as the application, so `--command tessary` leaves it none).
  std::optional<std::string> applicationId;
  // Why it is not certain, in words, when it is not.
  std::string whyUnknown;
  // The installations it looks in for the application, as its options --user, --system and
  // --installation=NAME name them; every one when none is named.
  bool user = false;
  bool system = false;
  std::vector<std::string> installations;
  // The architecture and the branch that it asks for, in the ref ("ID/arch/branch", "ID//branch")
  // or else with --arch and --branch; empty for the current one.
  std::string arch;
  std::string branch;
};

// An application that runs in a Flatpak sandbox, where /tmp is its own and a folder given by its
// path on our side is not there.
struct FlatpakSandbox {
  // Its application ID, which names its sandbox: letters, digits, ".", "_" and "-".
  std::string applicationId;
  // What gave it away: its entry lies in a Flatpak installation's exports, or its Exec line runs
  // `flatpak run`, with `--file-forwarding` or without.
  enum class Sign { exportsFolder, fileForwarding, flatpakRun } sign;
  // What its Exec line runs.
  FlatpakRun run{};
};

// What `command` runs in a sandbox; none when its program is not flatpak.
std::optional<FlatpakRun> flatpakRunOf(const std::vector<std::string>& command);

// The sandbox of the application that `entry`, read from `entryPath`, starts; none for a plain
// application. Reads nothing: the entry's folder, its X-Flatpak key and its Exec line tell. An
// entry is sandboxed when its Exec line runs flatpak or it lies in a Flatpak installation's
// exports. Its ID is the application that the Exec line's `flatpak run` starts; an error (of
// kDesktopEntryErrorDomain, kDesktopEntryNotLaunchable) when that is not certain, when the Exec
// line does not run flatpak at all, or when X-Flatpak names another application: what is
// handed to a sandbox is then given to none rather than to the wrong one.
platform::Expected<std::optional<FlatpakSandbox>> flatpakSandboxOf(const DesktopEntry& entry,
                                                                   const platform::Path& entryPath);

// A Flatpak installation: where `flatpak run` may find an application.
struct FlatpakInstallation {
  // "user" for the user's, "default" for the default system one, else the name that its
  // configuration file gives it.
  std::string name;
  platform::Path path;
};

// The installations that `flatpak run` looks in, in its order: the user's ($FLATPAK_USER_DIR,
// else $XDG_DATA_HOME/flatpak), the default system one ($FLATPAK_SYSTEM_DIR, else
// /var/lib/flatpak), then each [Installation "NAME"] group with a Path key of the files
// installations.d/*.conf in $FLATPAK_CONFIG_DIR (else /etc/flatpak), by file name. A file that
// cannot be read defines none.
std::vector<FlatpakInstallation> flatpakInstallations(platform::Env& env);

// Why `run` would find no application to start, in words; none when it finds one, or may. The
// application is installed in an installation when app/<ID>/<arch>/<branch>/active, the link to
// its deployed commit, leads to a folder there, for the architecture and branch that `run` asks
// for (any, where it asks for none: "current" links to one of them). It looks in the
// installations that `run` names, every one of flatpakInstallations() when it names none. A
// folder that cannot be searched counts as holding the application: only an answer of "no such
// file" from every place keeps the application from being started.
std::optional<std::string> whyNotInstalled(platform::Env& env, const FlatpakRun& run);

// `command` without Flatpak's own forwarding of files: its "--file-forwarding" option and the
// "@@" and "@@u" words around the paths. We give the sandbox paths it can reach already, which
// forwarding would export again, as single files. Other words, and any after the program's own
// "--", stay as they are.
std::vector<std::string> withoutFileForwarding(std::vector<std::string> command);

// How the sandbox reaches what it is opened with.
struct SandboxDelivery {
  // The URLs as the sandbox sees them, in the order given.
  std::vector<platform::URL> urls;
  // The folders that moved on our side, each from where it was to where it is now, in order;
  // empty when none moved.
  std::vector<std::pair<platform::Path, platform::Path>> moved;
  // Which way was taken, in words, for the log.
  std::string how;
};

struct SandboxDeliverySettings {
  // The document portal's bound, connecting included. A portal that the bus starts on demand
  // mounts its file system first.
  std::chrono::milliseconds portalBound{5000};
};

// Makes each file URL of `urls` reachable inside `sandbox`; other URLs stay as they are. First
// through the document portal of the session bus (desktop/DocumentPortal.h), which shows a
// folder inside at /run/user/UID/doc/<document>/<name>. Where the portal is missing, too old or
// refuses, in the application's own folder $XDG_RUNTIME_DIR/app/<ID>/, which Flatpak shares
// with the sandbox as /run/user/UID/app/<ID>/: a folder moves there (renamed on the same file
// system, else copied and then removed here), as it is the application's from now on; a file is
// copied. An error, with the portal's reason and the folder's, when neither way works, or when a
// folder holds anything but folders and regular files (a link would lead the sandbox to a file
// of its own, or to one that was never shared); nothing has moved then.
platform::Expected<SandboxDelivery> deliverIntoSandbox(
    platform::Env& env, const FlatpakSandbox& sandbox, const std::vector<platform::URL>& urls,
    const SandboxDeliverySettings& settings = {});

// Moves back what `delivery` moved, as far as it can: for a launch that failed after all.
void undoDelivery(platform::Env& env, const SandboxDelivery& delivery);

// The path inside a Flatpak sandbox of `path` on our side: a path below the real
// $XDG_RUNTIME_DIR (`runtimeDirectory`, links resolved) is below /run/user/UID inside, where
// Flatpak puts that folder's shares; any other path is the same inside.
platform::Path sandboxPathOf(const platform::Path& path, const platform::Path& runtimeDirectory,
                             unsigned uid);

}  // namespace tessary::desktop
