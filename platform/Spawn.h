#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Env.h"
#include "platform/Expected.h"

namespace tessary::platform {

// Starts the program at `program` with `arguments` (its own name first) and our environment, in
// `workingDirectory` when there is one. The program runs in a session of its own, so it neither
// shares our terminal nor gets our signals, with /dev/null as its standard input, output and
// error and no other descriptor of ours: whoever reads our output (a `$(...)` in a shell, a pipe)
// sees it end when we do, not when the program does. Returns the program's process ID once it has
// been executed; a program that cannot be (its interpreter is missing, the folder is gone, it is
// no program at all) is an error in the POSIX domain. A file that has execute permission but no
// interpreter line is run by /bin/sh, as a shell would. Any thread.
//
// `environment` changes the program's environment from ours: a name with a value is set to it, a
// name without one is removed.
//
// The program is our child: pass its ID to reapChildren().
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
Expected<pid_t> spawnDetached(const Path& program, const std::vector<std::string>& arguments,
                              const std::optional<Path>& workingDirectory,
                              const EnvironmentChanges& environment = {});

// Reaps the children `pids`: waits for them for up to `patience` on the calling thread, then
// leaves each one still running to a thread of its own, which reaps it when it exits. A process
// that exits right after starting them (its own exit does not wait for the threads) never starts
// those threads.
void reapChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds patience);

}  // namespace tessary::platform
