#include "host/native/ShareRun.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileDescriptor.h"

namespace tessary::native {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string lastLine(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n')
    rest.remove_suffix(1);
  const auto start = rest.rfind('\n');
  return std::string(start == std::string_view::npos ? rest : rest.substr(start + 1));
}

}  // namespace

std::optional<fs::path> findShareProgram(platform::Env& env, const fs::path& host) {
  if (auto named = env.environmentVariable(kShareProgramVariable); named && !named->empty())
    return fs::path(*named);
  if (!host.empty()) {
    // <prefix>/libexec/tessary-share/<host> -> <prefix>/bin/tessary-share
    const auto installed = host.parent_path().parent_path().parent_path() / "bin" / "tessary-share";
    if (isExecutableFile(installed))
      return installed;
  }
  return std::nullopt;
}

std::vector<std::string> shareArguments(const fs::path& program, const ShareRequest& share,
                                        const std::optional<std::string>& file) {
  std::vector<std::string> arguments = {program.string()};
  // The "=" forms keep a value that starts with "-" a value.
  if (share.note)
    arguments.push_back("--note=" + *share.note);
  else
    arguments.emplace_back("--sheet=desktop");
  if (share.title)
    arguments.push_back("--title=" + *share.title);
  arguments.emplace_back("--");
  if (file)
    arguments.push_back(*file);
  if (share.url)
    arguments.push_back(*share.url);
  return arguments;
}

platform::Expected<ShareOutcome> runShare(const std::vector<std::string>& arguments) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return platform::Error::posix(errno, "cannot make a pipe");
  platform::FileDescriptor outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0)
    return platform::Error::posix(errno, "cannot make a pipe");
  platform::FileDescriptor errRead(err[0]), errWrite(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  // The browser may have left descriptors open without close-on-exec; none of them is the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return platform::Error::posix(spawned, "cannot run " + arguments[0]);
  (void)outWrite.close();
  (void)errWrite.close();

  ShareOutcome outcome;
  std::string output;
  pollfd watched[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* into[2] = {&output, &outcome.message};
  int open = 2;
  while (open > 0) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      char buffer[8192];
      const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open;
      }
    }
  }
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(waitStatus))
    return platform::Error::posix(
        EINTR, arguments[0] + " was ended by signal " + std::to_string(WTERMSIG(waitStatus)));
  outcome.status = WEXITSTATUS(waitStatus);
  while (!outcome.message.empty() && outcome.message.back() == '\n')
    outcome.message.pop_back();
  if (auto line = lastLine(output); line.ends_with(".tessary-package") && line.starts_with('/'))
    outcome.package = std::move(line);
  return outcome;
}

std::string carryOut(platform::Env& env, const fs::path& program, const ShareRequest& share) {
  std::optional<std::string> file = share.file;
  std::optional<fs::path> folder;
  if (share.file) {
    if (auto checked = env.checkRegularFile(*share.file); !checked)
      return errorReply(checked.error().message);
  } else if (share.data) {
    auto made = env.makeItemReplacementDirectory();
    if (!made)
      return errorReply(made.error().message);
    folder = *made;
    const fs::path path = *folder / *share.name;
    auto created = env.createPrivateFileForAppending(path);
    std::optional<platform::Error> failed;
    if (!created) {
      failed = created.error();
    } else {
      failed = (*created)->append(*share.data);
      (*created)->close();
    }
    if (failed) {
      (void)env.removeItem(*folder);
      return errorReply(failed->message);
    }
    file = path.string();
  }

  auto outcome = runShare(shareArguments(program, share, file));
  // tessary-share has copied the file into its package, or has made none: either way the private
  // copy is no longer needed.
  if (folder)
    (void)env.removeItem(*folder);
  if (!outcome)
    return errorReply(outcome.error().message);
  return outcomeReply(outcome->status, outcome->package, outcome->message);
}

}  // namespace tessary::native
