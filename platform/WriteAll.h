#pragma once

#include <string_view>

namespace platform {

// Writes all of `text` to the descriptor `fd`, retrying after interruptions and short writes.
// Gives up silently on any other error, a reader that has gone included (no SIGPIPE): callers
// use it for terminal and diagnostic output, where there is nobody left to tell. Any thread.
void writeAll(int fd, std::string_view text);

}  // namespace platform
