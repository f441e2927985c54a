#include "platform/WriteAll.h"

#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::platform {

namespace {

// The one write loop: continues after short writes and interruptions, and answers a write that
// takes nothing as EIO.
template <typename PutOnce>
WriteResult putFully(std::string_view bytes, PutOnce putOnce) {
  WriteResult result;
  while (result.written < bytes.size()) {
    const ssize_t put = putOnce(bytes.data() + result.written, bytes.size() - result.written);
    if (put > 0) {
      result.written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR)
      continue;
    result.error = put < 0 ? errno : EIO;
    break;
  }
  return result;
}

}  // namespace

WriteResult writeFully(int fd, std::string_view bytes) {
  return putFully(bytes,
                  [fd](const char* data, std::size_t size) { return ::write(fd, data, size); });
}

WriteResult sendFully(int socket, std::string_view bytes) {
  return putFully(bytes, [socket](const char* data, std::size_t size) {
    return ::send(socket, data, size, MSG_NOSIGNAL);
  });
}

// A write to a pipe whose reader has gone (`tessary-share ... | head -1`) must fail like any other,
// not end the process with SIGPIPE half way through a post. The signal is blocked for this thread
// while it writes, and one that the write raised is taken back before it is unblocked. Ignoring
// SIGPIPE for the whole process instead would pass that on to every program it starts.
void writeAll(int fd, std::string_view text) {
  sigset_t pipeSignal, saved, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  const bool broken = writeFully(fd, text).error == EPIPE;
  if (broken && !pendingBefore) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace tessary::platform
