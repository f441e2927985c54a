#include "host/sheet/DesktopSheetClient.h"

#include <libintl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/Placeholders.h"
#include "platform/WriteAll.h"

// Shown to the user as the reason a desktop sheet cannot be had.
#define _(text) ::dgettext("tessary-share", text)

namespace tessary::sheet {

DesktopSheetClient::DesktopSheetClient(std::filesystem::path program)
    : program_(std::move(program)) {}

DesktopSheetClient::~DesktopSheetClient() {
  finish();
}

SheetAnswer DesktopSheetClient::run(const SheetRequest& request) {
  SheetAnswer answer;
  // One socket for both directions rather than two pipes: writing to a helper that has died then
  // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the host.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    answer.problem = desktop::substitute(_("cannot make a socket for the sheet: {error}"),
                                         "{error}", std::strerror(errno));
    return answer;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // The sheet starts with no signal blocked and every signal's default action, whatever the host
  // has set for itself (a handler for Ctrl-C, say, or signals its workers keep blocked).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string path = program_.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int failed = ::posix_spawn(&child_, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  socket_ = ends[0];
  if (failed != 0) {
    child_ = -1;
    answer.problem =
        desktop::substitute(desktop::substitute(_("cannot start {path}: {error}"), "{path}", path),
                            "{error}", std::strerror(failed));
    return answer;
  }

  // A helper that exits before reading gives EPIPE here; its status below says why.
  (void)send(encodeRequest(request));
  bool shown = false;
  std::string line;
  while (receiveLine(line)) {
    const SheetEvent event = decodeSheetEvent(line);
    if (std::holds_alternative<Shown>(event)) {
      shown = true;
    } else if (const auto* posted = std::get_if<Posted>(&event)) {
      answer.kind = SheetAnswer::Kind::posted;
      answer.note = posted->note;
      answer.activationToken = posted->activationToken;
      return answer;
    } else if (std::holds_alternative<Cancelled>(event)) {
      answer.kind = SheetAnswer::Kind::cancelled;
      finish();
      return answer;
    }
    // Any other line is from a newer sheet; it is no answer.
  }

  // The helper has closed its end: it is ending, or has ended.
  const int status = reap(kExitPatience);
  if (shown) {
    answer.kind = SheetAnswer::Kind::cancelled;
  } else if (status == 3) {
    answer.problem = _("the desktop sheet cannot open a display");
  } else {
    answer.problem =
        desktop::substitute(_("the desktop sheet ended before it was shown (status {status})"),
                            "{status}", std::to_string(status));
  }
  return answer;
}

void DesktopSheetClient::sendProgress(std::uint64_t stored, std::uint64_t total) {
  if (socket_ >= 0)
    (void)send(encodeProgress(stored, total));
}

void DesktopSheetClient::finish() {
  if (socket_ >= 0) {
    (void)send(encodeDone());
    ::shutdown(socket_, SHUT_WR);
  }
  (void)reap(kExitPatience);
}

bool DesktopSheetClient::send(const std::string& line) const {
  return platform::sendFully(socket_, line).error == 0;
}

bool DesktopSheetClient::receiveLine(std::string& line) {
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      line.assign(buffered_, 0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

int DesktopSheetClient::reap(std::chrono::milliseconds patience) {
  if (child_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    pid_t got;
    for (;;) {
      got = ::waitpid(child_, &status, WNOHANG);
      if (got < 0 && errno == EINTR)
        continue;
      if (got != 0 || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (got == 0) {
      ::kill(child_, SIGKILL);
      while ((got = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    if (got == child_)
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child_ = -1;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  return exitStatus_;
}

}  // namespace tessary::sheet
