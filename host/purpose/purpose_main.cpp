// tessary-share-purpose: Tessary in KDE's Share menus. Purpose runs it as the program of an
// external plugin (see PurposeProtocol.h); it runs tessary-share with what Purpose shares and
// reports back the store's progress, the package, a cancel or the error. The rules of what is
// shared, the sheet and the notification all stay with tessary-share.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/purpose/PurposeProtocol.h"
#include "platform/WriteAll.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary::purpose;

void say(const std::string& text) {
  const std::string line = "tessary-share-purpose: " + text + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

bool sendAll(int fd, const std::string& bytes) {
  return tessary::platform::sendFully(fd, bytes).error == 0;
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Purpose writes the whole input as soon as it has accepted us; a host that promises more than
// it sends is waited for this long between two pieces.
constexpr int kInputPatienceMilliseconds = 5000;

// A tessary-share asked to stop, because the host went away, is given this long before it is
// killed.
constexpr int kStopPatienceMilliseconds = 5000;

// The count line and the CBOR bytes after it.
std::optional<std::string> readInput(int fd) {
  InputReader reader;
  char chunk[4096];
  while (reader.state() == InputReader::State::reading) {
    pollfd readable = {fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, kInputPatienceMilliseconds);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    reader.add(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  if (reader.state() != InputReader::State::complete)
    return std::nullopt;
  return std::string(reader.body());
}

bool isExecutable(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// TESSARY_SHARE_PROGRAM when set (the tests name the build tree's program so); else the installed
// program, found from this one's own place in libexec. Never a path compiled in: an installed copy
// must not run whatever lies where its build tree once was.
std::optional<fs::path> shareProgram() {
  if (const char* named = std::getenv("TESSARY_SHARE_PROGRAM"); named && *named)
    return fs::path(named);
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path installed =
        (self.parent_path() / TESSARY_PURPOSE_TO_BINDIR / "tessary-share").lexically_normal();
    if (isExecutable(installed))
      return installed;
  }
  return std::nullopt;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {};
  return {fds[0], fds[1]};
}

// Runs `program` with `arguments`, relaying its progress to the host on `host` while it runs,
// and answers how it ended. When the host goes away (the job was deleted), tessary-share is
// asked to stop, and it stops too if this program is killed.
std::string runShare(int host, const fs::path& program, const std::vector<std::string>& arguments,
                     Pipe progress) {
  Pipe out = makePipe(), err = makePipe();
  if (out.read < 0 || err.read < 0)
    return outcomeLines(1, {}, "tessary-share-purpose: no pipe for tessary-share");
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (auto& argument : argv)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0)
    return outcomeLines(1, {}, "tessary-share-purpose: tessary-share could not be started");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    // The descriptor tessary-share reports on stays open across exec; every other is closed.
    ::fcntl(progress.write, F_SETFD, 0);
    ::execv(pointers[0], pointers.data());
    const std::string message =
        "tessary-share-purpose: cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(127);
  }
  ::close(out.write);
  ::close(err.write);
  ::close(progress.write);

  std::string standardOutput, standardError, progressText;
  int lastPercent = -1;
  bool hostGone = false;
  std::vector<pollfd> watched = {
      {progress.read, POLLIN, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {host, POLLIN, 0}};
  // Until tessary-share closes its standard output and error; its progress may end sooner.
  while (watched[1].fd >= 0 || watched[2].fd >= 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::read(watched[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(watched[i].fd);
        watched[i].fd = -1;
        continue;
      }
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      if (i == 0) {
        progressText += got;
        std::size_t newline;
        while ((newline = progressText.find('\n')) != std::string::npos) {
          const auto percent =
              percentOfProgressLine(std::string_view(progressText).substr(0, newline));
          progressText.erase(0, newline + 1);
          if (percent && *percent != lastPercent && !hostGone) {
            lastPercent = *percent;
            hostGone = !sendAll(host, answerLine({{"percent", *percent}}));
          }
        }
      } else if (i == 1) {
        standardOutput += got;
      } else {
        standardError += got;
        // Purpose passes our standard error on to its host's: tessary-share's words reach the
        // same place as when a file manager starts it.
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, chunk, got.size());
      }
    }
    if (watched[3].fd >= 0 && watched[3].revents != 0) {
      // The host sends nothing after the input: anything here is its end.
      char ignoredByte;
      if (::recv(host, &ignoredByte, 1, MSG_DONTWAIT) <= 0)
        hostGone = true;
    }
    if (hostGone) {
      // Nobody is left to tell the outcome, and tessary-share's output may be held open by what
      // it started: it is stopped, by force when it does not stop in time, and not read any
      // more.
      ::kill(child, SIGTERM);
      for (int waited = 0; ::waitpid(child, nullptr, WNOHANG) == 0; waited += 10) {
        if (waited >= kStopPatienceMilliseconds) {
          ::kill(child, SIGKILL);
          while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        ::poll(nullptr, 0, 10);
      }
      return {};
    }
  }
  for (const pollfd& stream : watched) {
    if (stream.fd >= 0 && stream.fd != host)
      ::close(stream.fd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcomeLines(code, standardOutput, standardError);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto options = parsePluginCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    say("run by KDE's Purpose as --server SOCKET --pluginType TYPE [--pluginPath PATH]");
    return 2;
  }
  const int host = connectTo(options->server);
  if (host < 0) {
    say("cannot connect to " + options->server + ": " + std::strerror(errno));
    return 1;
  }
  const auto answer = [host](const std::string& lines) {
    if (!sendAll(host, lines))
      say("Purpose went away before the outcome");
    ::close(host);
    return 0;
  };
  const auto bytes = readInput(host);
  const auto input = bytes ? decodeInput(*bytes) : std::nullopt;
  if (!input)
    return answer(answerLine({{"error", kErrorFailed}, {"errorText", "Purpose sent no job"}}));
  Pipe progress = makePipe();
  if (progress.read < 0)
    return answer(
        answerLine({{"error", kErrorFailed}, {"errorText", "no pipe for tessary-share"}}));
  const ShareInvocation invocation = shareInvocation(options->pluginType, *input, progress.write);
  if (!invocation.problem.empty())
    return answer(answerLine({{"error", kErrorFailed}, {"errorText", invocation.problem}}));
  const auto program = shareProgram();
  if (!program)
    return answer(answerLine({{"error", kErrorFailed},
                              {"errorText", "tessary-share is not installed beside this plugin"}}));
  return answer(runShare(host, *program, invocation.arguments, progress));
}
