#include "host/service/ChildRun.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/FileDescriptor.h"

namespace tessary::service {
namespace {

using platform::FileDescriptor;

// Moves `fd` to a number above `highest`, close-on-exec, unless it is there already: no
// descriptor the child is given then sits on a number another one is given as.
bool raiseAbove(FileDescriptor& fd, int highest) {
  if (fd.get() > highest)
    return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest + 1);
  if (moved < 0)
    return false;
  fd = FileDescriptor(moved);
  return true;
}

bool setNonBlocking(const FileDescriptor& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

std::optional<Pipe> makePipe(int highest) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::nullopt;
  Pipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  if (!raiseAbove(pipe.read, highest) || !raiseAbove(pipe.write, highest))
    return std::nullopt;
  return pipe;
}

// Ours, with `changes` made: "NAME=value" strings.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::none_of(changes, [name](const auto& change) { return change.first == name; }))
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (std::string& text : strings)
    list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// posix_spawn's attributes and file actions, released however the start ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
};

// One started child, from its start to its end: owned by its main loop sources, and deleted by
// the last of them, once it has called `finished`.
class ChildRun {
 public:
  ChildRun(pid_t pid, FileDescriptor input, FileDescriptor output, FileDescriptor errors,
           std::string text, ChildFinished finished)
      : pid_(pid),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)),
        text_(std::move(text)),
        finished_(std::move(finished)) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    if (inputSource_ != 0)
      g_source_remove(inputSource_);
  }

  void watch() {
    outputSource_ = g_unix_fd_add(output_.get(), readable, &ChildRun::outputReady, this);
    errorsSource_ = g_unix_fd_add(errors_.get(), readable, &ChildRun::errorsReady, this);
    // A pidfd wakes the main loop itself; GLib's child watch, where there is none (kernels
    // before 5.3), goes through its signal handling.
    exit_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (exit_.isOpen())
      g_unix_fd_add(exit_.get(), G_IO_IN, &ChildRun::exitReady, this);
    else
      g_child_watch_add(pid_, &ChildRun::exited, this);
    // Most texts fit the pipe at once, and need no source of their own.
    if (input_.isOpen() && !writeSome())
      inputSource_ = g_unix_fd_add(input_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR),
                                   &ChildRun::inputReady, this);
  }

 private:
  static constexpr auto readable = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);

  // Writes what the pipe takes; true once the text is written or the child has stopped reading,
  // with the pipe closed.
  bool writeSome() {
    while (written_ < text_.size()) {
      const ssize_t wrote = ::write(input_.get(), text_.data() + written_, text_.size() - written_);
      if (wrote > 0) {
        written_ += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && errno == EINTR) {
        continue;
      } else if (wrote < 0 && errno == EAGAIN) {
        return false;
      } else {
        break;
      }
    }
    input_.close();
    text_ = {};
    return true;
  }

  // Appends what `fd` has; true at its end.
  static bool drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return got == 0 || errno != EAGAIN;
      }
    }
  }

  static gboolean inputReady(int, GIOCondition, gpointer data) {
    auto* run = static_cast<ChildRun*>(data);
    if (!run->writeSome())
      return G_SOURCE_CONTINUE;
    run->inputSource_ = 0;
    return G_SOURCE_REMOVE;
  }

  static gboolean outputReady(int fd, GIOCondition, gpointer data) {
    auto* run = static_cast<ChildRun*>(data);
    return run->collect(fd, run->output_, run->outputSource_, run->outcome_.output);
  }

  static gboolean errorsReady(int fd, GIOCondition, gpointer data) {
    auto* run = static_cast<ChildRun*>(data);
    return run->collect(fd, run->errors_, run->errorsSource_, run->outcome_.errors);
  }

  // What one of the outputs has, into `into`; at its end the output is closed and its source
  // goes, and the run may end (and be gone) with it.
  gboolean collect(int fd, FileDescriptor& end, guint& source, std::string& into) {
    if (!drain(fd, into))
      return G_SOURCE_CONTINUE;
    end.close();
    source = 0;
    finishIfDone();
    return G_SOURCE_REMOVE;
  }

  static gboolean exitReady(int, GIOCondition, gpointer data) {
    auto* run = static_cast<ChildRun*>(data);
    int status = 0;
    pid_t waited = -1;
    do {
      waited = ::waitpid(run->pid_, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0)
      return G_SOURCE_CONTINUE;
    run->exit_.close();
    // ECHILD: someone else reaped it, and its status is lost.
    run->reaped(waited > 0 && WIFEXITED(status) ? std::optional(WEXITSTATUS(status))
                                                : std::nullopt);
    return G_SOURCE_REMOVE;
  }

  static void exited(GPid, gint status, gpointer data) {
    static_cast<ChildRun*>(data)->reaped(WIFEXITED(status) ? std::optional(WEXITSTATUS(status))
                                                           : std::nullopt);
  }

  void reaped(std::optional<int> exitStatus) {
    outcome_.exitStatus = exitStatus;
    reaped_ = true;
    finishIfDone();
  }

  // The end, once the child has exited and both outputs have: whatever of the text it did not
  // read is dropped, and the run is gone before `finished` hears of it.
  void finishIfDone() {
    if (outputSource_ != 0 || errorsSource_ != 0 || !reaped_)
      return;
    ChildOutcome outcome = std::move(outcome_);
    ChildFinished finished = std::move(finished_);
    delete this;
    finished(std::move(outcome));
  }

  pid_t pid_;
  FileDescriptor input_, output_, errors_, exit_;
  std::string text_;
  std::size_t written_ = 0;
  guint inputSource_ = 0, outputSource_ = 0, errorsSource_ = 0;
  bool reaped_ = false;
  ChildOutcome outcome_;
  ChildFinished finished_;
};

}  // namespace

std::optional<std::string> startChild(ChildLaunch launch, ChildFinished finished) {
  static const bool sigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;

  // Ours from here on, closed whatever happens.
  std::vector<std::pair<FileDescriptor, int>> handed;
  handed.reserve(launch.fds.size());
  int highest = STDERR_FILENO;
  for (const auto& [ours, theirs] : launch.fds) {
    handed.emplace_back(FileDescriptor(ours), theirs);
    highest = std::max(highest, theirs);
  }
  const auto failed = [&launch](const char* what) {
    return std::string(what) + " for " + launch.program + " (" + std::strerror(errno) + ")";
  };
  for (auto& [fd, theirs] : handed) {
    if (!raiseAbove(fd, highest))
      return failed("Failed to move a descriptor");
  }
  std::optional<Pipe> input, output, errors;
  if (launch.input && !(input = makePipe(highest)))
    return failed("Failed to create a pipe");
  if (!(output = makePipe(highest)) || !(errors = makePipe(highest)))
    return failed("Failed to create a pipe");
  if ((input && !setNonBlocking(input->write)) || !setNonBlocking(output->read) ||
      !setNonBlocking(errors->read))
    return failed("Failed to set up a pipe");

  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = setup.actions();
  if (input)
    ::posix_spawn_file_actions_adddup2(actions, input->read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, output->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, errors->write.get(), STDERR_FILENO);
  for (const auto& [fd, theirs] : handed)
    ::posix_spawn_file_actions_adddup2(actions, fd.get(), theirs);
  // Every source is above `highest`: the numbers below it that the child is not given are closed
  // one by one, and all above it at once, sources included.
  for (int number = STDERR_FILENO + 1; number < highest; ++number) {
    if (std::ranges::none_of(handed, [number](const auto& fd) { return fd.second == number; }))
      ::posix_spawn_file_actions_addclose(actions, number);
  }
  ::posix_spawn_file_actions_addclosefrom_np(actions, highest + 1);
  // What we ignore (SIGPIPE) or block is not the child's business: it starts as from a shell.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(setup.attributes(), &all);
  ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(launch.arguments.size() + 1);
  argumentStrings.push_back(launch.program);
  argumentStrings.insert(argumentStrings.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environmentStrings = childEnvironment(launch.environment);
  const std::vector<char*> argv = pointers(argumentStrings);
  const std::vector<char*> envp = pointers(environmentStrings);
  pid_t pid = -1;
  const bool searched = launch.program.find('/') == std::string::npos;
  const int spawned = (searched ? ::posix_spawnp : ::posix_spawn)(
      &pid, launch.program.c_str(), actions, setup.attributes(), argv.data(), envp.data());
  if (spawned != 0) {
    return "Failed to execute child process \xe2\x80\x9c" + launch.program + "\xe2\x80\x9d (" +
           std::strerror(spawned) + ")";
  }
  // The child has its copies; ours go now.
  handed.clear();
  auto* run = new ChildRun(pid, input ? std::move(input->write) : FileDescriptor(),
                           std::move(output->read), std::move(errors->read),
                           std::move(launch.input).value_or(std::string()), std::move(finished));
  run->watch();
  return std::nullopt;
}

}  // namespace tessary::service
