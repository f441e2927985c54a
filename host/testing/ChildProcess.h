#pragma once

// Runs a program as a child for end-to-end tests: on pipes, or with its standard input and error
// on a terminal of its own (a pseudo-terminal whose master side the test holds), in a working
// directory, under limits, on a small disk, with streams closed. The child's environment is
// exactly the one given. Every child is killed when it outlives kChildPatience, so a hang fails
// its test instead of hanging the suite.

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessary::host::testing {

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

// What a child is given and what it does to itself between fork and exec.
struct ChildOptions {
  // Written to standard input by runChild(), which then closes it.
  std::string standardInput = {};
  // Empty: the test's own.
  std::filesystem::path workingDirectory = {};
  // Standard input and standard error on a terminal of the child's own (its controlling terminal,
  // so that Ctrl-C typed there interrupts it); standard output stays a pipe.
  bool terminal = false;
  // The test keeps the terminal open beside the child, so that what the child left unread in its
  // input can be counted after it has ended (Child::unreadInput()).
  bool holdTerminal = false;
  // Root reads and writes every file whatever its mode. Without these two capabilities, in the
  // bounding set so that exec does not give them back, a mode means what it says again.
  bool withoutFileAccessOverride = false;
  // A full disk, for one file at a time: writes past the limit fail with EFBIG (SIGXFSZ is
  // ignored, so that they fail instead of killing the program).
  std::optional<rlim_t> fileSizeLimit = {};
  // ulimit -v and ulimit -n.
  std::optional<rlim_t> addressSpaceLimit = {};
  std::optional<rlim_t> descriptorLimit = {};
  // A real full disk: a small tmpfs mounted over this folder, in a mount namespace of the
  // child's own. The child ends with kNoMountStatus when that cannot be done.
  std::filesystem::path smallDiskAt = {};
  std::string smallDiskOptions = "size=256k";
  // Standard streams the child starts with closed, as a launcher or `>&-` may leave them.
  std::vector<int> closedStreams = {};
};
inline constexpr int kNoMountStatus = 121;

inline ChildOptions inFolder(std::filesystem::path folder) {
  return ChildOptions{.workingDirectory = std::move(folder)};
}
inline ChildOptions withFileSizeLimit(rlim_t bytes) {
  return ChildOptions{.fileSizeLimit = bytes};
}
inline ChildOptions withoutFileAccessOverride() {
  return ChildOptions{.withoutFileAccessOverride = true};
}
// The folder is the child's $TMPDIR, set when the child is made.
inline ChildOptions onASmallDisk(std::string options = "size=256k") {
  return ChildOptions{.smallDiskAt = "$TMPDIR", .smallDiskOptions = std::move(options)};
}
inline ChildOptions onATerminal(bool holdTerminal = false) {
  return ChildOptions{.terminal = true, .holdTerminal = holdTerminal};
}

// A child started at once. finish() collects its output and its status, and kills it when it has
// not ended within kChildPatience.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
        const ChildOptions& options = {})
      : exec_(arguments, env) {
    int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
    int terminal = -1;
    if (options.terminal) {
      if (::openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty");
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    // Everything the child uses is made before fork, so that it only calls async-signal-safe
    // functions.
    const std::string workingDirectory = options.workingDirectory.native();
    const std::string smallDisk = options.smallDiskAt.native();
    const std::string smallDiskOptions = options.smallDiskOptions + ",mode=0755";
    const std::pair<__rlimit_resource, std::optional<rlim_t>> limits[] = {
        {RLIMIT_AS, options.addressSpaceLimit}, {RLIMIT_NOFILE, options.descriptorLimit}};
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (options.terminal) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        if (terminal > STDERR_FILENO)
          ::close(terminal);
      } else {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(err[1], STDERR_FILENO);
      }
      ::dup2(out[1], STDOUT_FILENO);
      if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
        ::_exit(126);
      if (options.withoutFileAccessOverride) {
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      }
      if (options.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = *options.fileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (!smallDisk.empty() &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("tmpfs", smallDisk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   smallDiskOptions.c_str()) != 0))
        ::_exit(kNoMountStatus);
      for (const auto& [resource, value] : limits) {
        if (value) {
          const rlimit limit{*value, *value};
          ::setrlimit(resource, &limit);
        }
      }
      for (const int fd : options.closedStreams)
        ::close(fd);
      ::execve(exec_.argv[0], exec_.argv.data(), exec_.envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    if (options.terminal) {
      if (options.holdTerminal)
        terminal_ = terminal;
      else
        ::close(terminal);
    } else {
      ::close(in[0]);
      ::close(err[1]);
      input_ = in[1];
      errors_ = err[0];
    }
  }
  ~Child() {
    closeInput();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeOutput();
    for (const int fd : {errors_, master_, terminal_}) {
      if (fd >= 0)
        ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Standard output as far as waitForOutput() has read it.
  const std::string& output() const { return result_.standardOutput; }

  // To standard input, on pipes; typed on the terminal, on a terminal.
  void write(std::string_view input) {
    ::signal(SIGPIPE, SIG_IGN);
    const int fd = master_ >= 0 ? master_ : input_;
    while (fd >= 0 && !input.empty()) {
      const ssize_t put = ::write(fd, input.data(), input.size());
      if (put <= 0)
        return;
      input.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  void type(std::string_view keys) { write(keys); }
  void closeInput() {
    if (input_ >= 0)
      ::close(input_);
    input_ = -1;
  }
  // Stops reading standard output, as a reader such as `head -1` does once it has its line.
  void closeOutput() {
    if (output_ >= 0)
      ::close(output_);
    output_ = -1;
  }

  // Reads standard output until it holds `text`; false when the child closed it first, or when
  // patience ran out.
  bool waitForOutput(const std::string& text) {
    return readUntil(output_, result_.standardOutput, text);
  }
  // Reads the terminal until `text` has appeared; false when the child ended or stopped writing
  // for too long first.
  bool waitForScreen(const std::string& text, std::chrono::milliseconds patience = kChildPatience) {
    return readUntil(master_, screen_, text, patience);
  }
  // What the child wrote on its terminal so far.
  const std::string& screen() const { return screen_; }

  // Bytes typed on the terminal that nobody has read; needs `holdTerminal`.
  int unreadInput() const {
    int count = -1;
    ::ioctl(terminal_, FIONREAD, &count);
    return count;
  }

  // Waits for the child to end. On a terminal, the screen comes back as standard error.
  ChildResult finish() {
    closeInput();
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    std::vector<std::pair<int, std::string*>> streams;
    if (output_ >= 0)
      streams.emplace_back(output_, &result_.standardOutput);
    if (errors_ >= 0)
      streams.emplace_back(errors_, &result_.standardError);
    // A terminal held open here never reaches its end: it is read once the child has ended.
    if (master_ >= 0 && terminal_ < 0)
      streams.emplace_back(master_, &screen_);
    detail::drain(streams, deadline);
    const int waitStatus = detail::reap(pid_, deadline + std::chrono::seconds(5));
    reaped_ = true;
    if (terminal_ >= 0) {
      char buffer[4096];
      pollfd watched{master_, POLLIN, 0};
      while (::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN)) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0)
          break;
        screen_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (master_ >= 0)
      result_.standardError = screen_;
    result_.status = detail::statusOf(waitStatus);
    return result_;
  }

 private:
  bool readUntil(int fd, std::string& into, const std::string& text,
                 std::chrono::milliseconds patience = kChildPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (into.find(text) == std::string::npos) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd < 0)
        return false;
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100))) <=
          0) {
        if (left.count() <= 0)
          return false;
        continue;
      }
      char buffer[8192];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0)
        return false;  // on a terminal, EIO: the child has closed it
      into.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  detail::ExecArguments exec_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  int master_ = -1, terminal_ = -1;
  bool reaped_ = false;
  std::string screen_;
  ChildResult result_;
};

// Runs `arguments` (the program first) with `env` and `options`, feeding options.standardInput
// to its standard input and closing it, and waits for it to end.
inline ChildResult runChild(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& env, const ChildOptions& options = {}) {
  Child child(arguments, env, options);
  // Small inputs fit the pipe; the child may not read them at all.
  child.write(options.standardInput);
  return child.finish();
}

}  // namespace tessary::host::testing
