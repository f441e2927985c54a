#pragma once

// Runs a program as a child for end-to-end tests: on pipes, or with its standard input and error
// on a terminal of its own (a pseudo-terminal whose master side the test holds). The child's
// environment is exactly the one given.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessary::testing {

// A generous bound on waiting for a child, so that a hung child fails its test instead of
// hanging the suite. Never a measure of speed.
inline constexpr std::chrono::seconds kChildPatience{60};

struct ChildResult {
  // The exit status, or 128 plus the signal that ended the child.
  int status = -1;
  std::string standardOutput;
  std::string standardError;
};

// The environment of a tessary-share child in a run of its own: HOME, TMPDIR and the XDG base
// directories under `root` (TMPDIR is `tmp`), a plain PATH and locale, and this test program's
// sanitizer settings, so that a child built with a sanitizer reports as its parent does. Each
// "NAME=value" of `extra` replaces NAME; a bare "NAME" removes it.
inline std::vector<std::string> isolatedEnvironment(const std::string& root, const std::string& tmp,
                                                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {
      "HOME=" + root + "/home",
      "TMPDIR=" + tmp,
      "XDG_DATA_HOME=" + root + "/data",
      "XDG_CONFIG_HOME=" + root + "/config",
      "XDG_STATE_HOME=" + root + "/state",
      "XDG_CACHE_HOME=" + root + "/cache",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& variable : extra) {
    const auto equals = variable.find('=');
    const std::string name = variable.substr(0, equals) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    if (equals != std::string::npos)
      env.push_back(variable);
  }
  return env;
}

namespace detail {

// argv and envp for execve, built before fork so that the child only calls async-signal-safe
// functions.
struct ExecArguments {
  ExecArguments(const std::vector<std::string>& arguments, const std::vector<std::string>& env)
      : argumentStrings(arguments), envStrings(env) {
    for (auto& argument : argumentStrings)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : envStrings)
      envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argumentStrings, envStrings;
  std::vector<char*> argv, envp;
};

inline int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus))
    return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Reads every fd in `fds` into its string until all are at end of file, or the deadline passes.
inline void drain(std::vector<std::pair<int, std::string*>> fds,
                  std::chrono::steady_clock::time_point deadline) {
  while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> watched;
    for (auto& [fd, _] : fds)
      watched.push_back({fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 100) <= 0)
      continue;
    for (std::size_t i = watched.size(); i-- > 0;) {
      if (watched[i].revents == 0)
        continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].first, buffer, sizeof buffer);
      if (got > 0) {
        fds[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
}

// Waits for the child to end, and kills it when it has not by `deadline`: a hung child then ends
// as killed by SIGKILL instead of hanging the test.
inline int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &waitStatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return waitStatus;
}

}  // namespace detail

// Runs `arguments` (the program first) with `env`, feeding `input` to its standard input and
// closing it, and waits for it to end.
inline ChildResult runChild(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& env, const std::string& input = {}) {
  detail::ExecArguments exec(arguments, env);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs fit the pipe; the child may not read them at all.
  ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
  detail::drain({{out[0], &result.standardOutput}, {err[0], &result.standardError}}, deadline);
  ::close(out[0]);
  ::close(err[0]);
  result.status = detail::statusOf(detail::reap(pid, deadline + std::chrono::seconds(5)));
  return result;
}

// A child whose standard input and standard error are a terminal (its controlling terminal, so
// that Ctrl-C typed there interrupts it) and whose standard output is a pipe.
class TerminalChild {
 public:
  // With `holdTerminal`, the test keeps the terminal open beside the child, so that what the
  // child left unread in its input can be counted after it has ended (unreadInput()).
  TerminalChild(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                bool holdTerminal = false) {
    detail::ExecArguments exec(arguments, env);
    int terminal = -1;
    if (::openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::dup2(terminal, STDIN_FILENO);
      ::dup2(terminal, STDERR_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (terminal > STDERR_FILENO)
        ::close(terminal);
      ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    if (holdTerminal)
      terminal_ = terminal;
    else
      ::close(terminal);
    ::close(out[1]);
    output_ = out[0];
  }
  ~TerminalChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(output_);
    if (terminal_ >= 0)
      ::close(terminal_);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  // Reads the terminal until `text` has appeared; false when the child ended or stopped writing
  // for too long first.
  bool waitForScreen(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      pollfd watched{master_, POLLIN, 0};
      if (::poll(&watched, 1, 100) <= 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0)
        return false;  // EIO: the child has closed the terminal
      screen_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Types `keys` on the terminal.
  void type(const std::string& keys) {
    [[maybe_unused]] const ssize_t written = ::write(master_, keys.data(), keys.size());
  }

  // Waits for the child to end; collects its standard output and the rest of the terminal.
  ChildResult finish() {
    ChildResult result;
    std::string rest;
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    int waitStatus = 0;
    if (terminal_ < 0) {
      detail::drain({{output_, &result.standardOutput}, {master_, &rest}}, deadline);
      waitStatus = detail::reap(pid_, deadline + std::chrono::seconds(5));
    } else {
      // The terminal stays open here, so it never reaches its end: read what the child wrote
      // once it has ended.
      detail::drain({{output_, &result.standardOutput}}, deadline);
      waitStatus = detail::reap(pid_, deadline + std::chrono::seconds(5));
      char buffer[4096];
      pollfd watched{master_, POLLIN, 0};
      while (::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN)) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0)
          break;
        rest.append(buffer, static_cast<std::size_t>(got));
      }
    }
    screen_ += rest;
    waited_ = true;
    result.status = detail::statusOf(waitStatus);
    result.standardError = screen_;
    return result;
  }

  const std::string& screen() const { return screen_; }

  // Bytes typed on the terminal that nobody has read; needs `holdTerminal`.
  int unreadInput() const {
    int count = -1;
    ::ioctl(terminal_, FIONREAD, &count);
    return count;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  int output_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string screen_;
};

}  // namespace tessary::testing
