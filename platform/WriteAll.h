#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::platform {

struct WriteResult {
  std::size_t written = 0;  // how many bytes from the start of the text reached the file
  int error = 0;            // the errno that stopped the write, or 0 when all of it was written
};

// Writes all of `bytes` to the descriptor `fd` at its current offset, continuing after short
// writes and interruptions; the one write loop of the platform layer. Stops at the first other
// error, and at a write that takes nothing (answered as EIO). Any thread.
[[nodiscard]] WriteResult writeFully(int fd, std::string_view bytes);

// writeFully for a connected socket: send(2) with MSG_NOSIGNAL, so that a peer that has gone is
// EPIPE, never SIGPIPE. Any thread.
[[nodiscard]] WriteResult sendFully(int socket, std::string_view bytes);

// writeFully for terminal and diagnostic output, where there is nobody left to tell of a
// failure: gives up silently on any error, a reader that has gone included (no SIGPIPE). Any
// thread.
void writeAll(int fd, std::string_view text);

}  // namespace tessary::platform
