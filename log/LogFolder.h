#pragma once

// Where the log files of this process live: one folder per process, given through
// setLogFolderPath() or found according to the kind of process.
//   application     $XDG_STATE_HOME/Logs/<name>/            (the user's Library, then "Logs")
//   app extension   $XDG_DATA_HOME/<group identifier>/<name>/Logs/
// where <name> is the program's name up to its first space. The answer is kept for the process.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bundle.h"
#include "platform/Env.h"
#include "platform/URL.h"

namespace tessary::log {

// The application group whose container holds the logs of app extensions.
inline constexpr std::string_view kLogAppGroupIdentifier = "Q4TZ7WD2KX.marlowen";

// The folder set or resolved so far, if any. Any thread.
std::optional<platform::URL> logFolderPath();
// Uses `folder` from now on, creating it; warns on standard output when a folder was set before.
void setLogFolderPath(const platform::URL& folder, platform::Env& env);
// Forgets the folder, so that the next resolveLogFolder() resolves it again.
void clearLogFolderPath();

// The folder set before, or the one for this kind of process (`bundle`); none when there is none.
// Prints "Using log folder path <URL>" on standard output whenever it answers a folder, except
// when it has just resolved an extension's folder. Never creates the log folder itself.
std::optional<platform::URL> resolveLogFolder(platform::Env& env, const platform::Bundle& bundle);

// Whether `bundle` is an app extension's: an "NSExtension" entry, the package type "XPC!", or an
// identifier of at least three parts whose last one holds "extension" in any case.
bool isAppExtension(const platform::Bundle& bundle);

// The program's name up to its first space, leading spaces skipped; "App" when that is empty.
std::string logFolderName(std::string_view processName);

}  // namespace tessary::log
