#pragma once

// A child process for tests that is always ended: its destructor sends SIGTERM, then SIGKILL if
// it is still there after a while, and reaps it. Its standard output (or another descriptor) is
// a pipe that the test reads line by line, with a bound.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessary::desktop::testing {

// How long a test waits for something that should happen at once. A bound against hanging,
// never a measure of speed.
inline constexpr std::chrono::seconds kPatience{20};

class SpawnedProcess {
 public:
  // Runs `arguments` (a path first) with this process's environment and the pipe's write end as
  // descriptor `outputFd` (1 for standard output).
  SpawnedProcess(const std::vector<std::string>& arguments, int outputFd = STDOUT_FILENO) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    output_ = pipeFds[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy; the originals close at exec.
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], outputFd);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed != 0) {
      ::close(output_);
      throw std::runtime_error("cannot start " + arguments[0]);
    }
  }
  ~SpawnedProcess() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(output_);
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The next line the child writes, without its newline; none when it closes the pipe or says
  // nothing within kPatience.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd watched{output_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[1024];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got == 0 || (got < 0 && errno != EINTR))
        return std::nullopt;
      if (got > 0)
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace tessary::desktop::testing
