#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/PosixEnv.h"

namespace platform {

Env& Env::Default() {
  // Never destroyed: log records may use it while static objects are torn down.
  static auto* env = new PosixEnv;
  return *env;
}

std::optional<std::string> PosixEnv::environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

Path PosixEnv::homeDirectory() {
  if (auto home = environmentVariable("HOME"); home && !home->empty())
    return *home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string PosixEnv::processName() {
  return program_invocation_short_name;
}

double PosixEnv::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One second added keeps every reading positive, even right after boot.
  return 1.0 + static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::chrono::system_clock::time_point PosixEnv::currentDate() {
  return std::chrono::system_clock::now();
}

std::vector<std::string> PosixEnv::callStackSymbols() {
  return {};
}

namespace {
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}
}  // namespace

void PosixEnv::writeToStandardOutput(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void PosixEnv::writeToStandardError(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

namespace {
Path fromVariableOr(Env& env, std::string_view name, const Path& fallback) {
  // The XDG rules: an unset, empty or relative value is ignored.
  if (auto value = env.environmentVariable(name); value && !value->empty() && (*value)[0] == '/') {
    return *value;
  }
  return fallback;
}
}  // namespace

Path xdgDataHome(Env& env) {
  return fromVariableOr(env, "XDG_DATA_HOME", env.homeDirectory() / ".local" / "share");
}
Path xdgConfigHome(Env& env) {
  return fromVariableOr(env, "XDG_CONFIG_HOME", env.homeDirectory() / ".config");
}
Path xdgStateHome(Env& env) {
  return fromVariableOr(env, "XDG_STATE_HOME", env.homeDirectory() / ".local" / "state");
}

std::vector<Path> xdgDataDirs(Env& env) {
  std::vector<Path> dirs;
  if (auto value = env.environmentVariable("XDG_DATA_DIRS"); value && !value->empty()) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry[0] == '/')
        dirs.emplace_back(std::string(entry));
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (dirs.empty())
    dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

}  // namespace platform
