#pragma once

// The two log files in the log folder and their rotation. The current log file is named after the
// bundle identifier with "_" for "." (or "app") and ".log"; the previous one ends in "-prev.log"
// and holds the current file of the facility object set up before.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bundle.h"
#include "platform/Env.h"
#include "platform/URL.h"

namespace tessary::log {

inline constexpr std::string_view kCurrentLogSuffix = ".log";
inline constexpr std::string_view kPreviousLogSuffix = "-prev.log";

// The bundle identifier with every "." replaced by "_"; "app" without one.
std::string logFileBaseName(const platform::Bundle& bundle);

// `folder` + base name + `suffix`; without a folder, the name relative to the current directory.
platform::URL logFileLocation(const std::optional<platform::URL>& folder,
                              const platform::Bundle& bundle, std::string_view suffix);

// Makes way for a fresh current log file and opens it: the previous file is removed, the current
// one becomes the previous one, and a new, empty current file is created (mode 0600) and opened
// for appending. Whatever cannot be moved away from the current location is removed rather than
// written through; should it stay, the answer is none.
std::unique_ptr<platform::WritableFile> rotateLogFiles(platform::Env& env,
                                                       const platform::Path& current,
                                                       const platform::Path& previous);

}  // namespace tessary::log
