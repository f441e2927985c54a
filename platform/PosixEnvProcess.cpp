#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/PosixEnv.h"
#include "platform/Spawn.h"
#include "platform/WriteAll.h"

namespace tessary::platform {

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
  // The kernel's tick clock: a few milliseconds coarse, and read in a fraction of the time of the
  // precise one. Its reader, the log's time stamp to the second, runs for every log line.
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0)
    return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

namespace {

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// One frame in the columns the log record writer splits at white space: number, image, address,
// symbol + offset. The image is the base name of the file that holds the code; for the main
// executable glibc reports argv[0], whose base name is the program's name.
std::string describeFrame(int number, void* address, bool isReturnAddress) {
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  // A return address may lie just past the end of its caller (a call to a function that does not
  // return), so the caller is looked up one byte earlier.
  const void* lookup =
      isReturnAddress && value > 0
          ? reinterpret_cast<void*>(value - 1)  // NOLINT(performance-no-int-to-ptr)
          : address;
  Dl_info info{};
  const bool found = ::dladdr(lookup, &info) != 0;
  std::string image = "???";
  if (found && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    image = info.dli_fname;
    if (const auto slash = image.rfind('/'); slash != std::string::npos)
      image.erase(0, slash + 1);
  }
  std::string symbol;
  std::uintptr_t offset = 0;
  if (found && info.dli_sname != nullptr) {
    symbol = demangled(info.dli_sname);
    offset = value - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  } else if (found && info.dli_fbase != nullptr) {
    symbol = image;
    offset = value - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  } else {
    symbol = "???";
  }
  char head[64];
  std::snprintf(head, sizeof head, "%-4d", number);
  char tail[64];
  std::snprintf(tail, sizeof tail, " 0x%016" PRIxPTR " ", value);
  std::string line = head;
  line += image;
  if (image.size() < 35)
    line.append(35 - image.size(), ' ');
  line += tail;
  line += symbol;
  line += " + ";
  line += std::to_string(offset);
  return line;
}

}  // namespace

// Not inlined, so that it has a frame of its own and a return address into its caller.
[[gnu::noinline]] std::vector<std::string> PosixEnv::callStackSymbols() {
  constexpr int kMaxFrames = 128;
  void* addresses[kMaxFrames];
  const int count = ::backtrace(addresses, kMaxFrames);
  // The caller's frame becomes frame 0. Frames before it are this function's and, in a sanitizer
  // build, those of the runtime's wrapper around backtrace(), so the caller is found by the
  // address this function returns to rather than by counting.
  const void* const caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < count; ++i) {
    if (addresses[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<std::string> lines;
  for (int i = first; i < count; ++i)
    lines.push_back(describeFrame(i - first, addresses[i], /*isReturnAddress=*/true));
  return lines;
}

std::optional<LoadedImage> PosixEnv::imageContaining(const void* address) {
  Dl_info info{};
  void* map = nullptr;
  if (::dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0 || map == nullptr)
    return std::nullopt;
  // The main program is known by its link map, which dlopen(nullptr) hands back. Its file name
  // is whatever the program was started as, a symbolic link's name for one.
  static void* const mainProgram = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  LoadedImage image;
  image.isMainProgram = map == mainProgram;
  image.name = info.dli_fname != nullptr ? info.dli_fname : "";
  if (const auto slash = image.name.rfind('/'); slash != std::string::npos)
    image.name.erase(0, slash + 1);
  return image;
}

void PosixEnv::writeToStandardOutput(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void PosixEnv::writeToStandardError(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

namespace {

// posix_spawn's attributes and file actions, released however the spawn ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    ready_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (ready_ && ::posix_spawn_file_actions_init(&actions_) != 0) {
      ::posix_spawnattr_destroy(&attributes_);
      ready_ = false;
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (ready_) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ::posix_spawnattr_destroy(&attributes_);
    }
  }

  // 0 or the errno value of the first step that failed.
  int prepare(const std::optional<Path>& workingDirectory) {
    if (!ready_)
      return ENOMEM;
    // The program starts with every signal unblocked and at its default action, whatever the
    // launching thread had.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0)
      error = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error == 0)
      error = ::posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = STDIN_FILENO; error == 0 && fd <= STDERR_FILENO; ++fd)
      error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags[fd], 0);
    // Whatever else is open, close-on-exec or not, stays ours.
    if (error == 0)
      error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (error == 0 && workingDirectory && !workingDirectory->empty())
      error = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory->c_str());
    return error;
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ready_ = false;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// Our environment with `changes` made, as "NAME=VALUE" entries.
std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const auto& change) { return change.first == name; });
    if (!changed)
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      entries.push_back(name + "=" + *value);
  }
  return entries;
}

int spawnWith(const SpawnSetup& setup, const char* path, const std::vector<std::string>& arguments,
              const EnvironmentChanges& changes, pid_t& pid) {
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (!changes.empty()) {
    entries = changedEnvironment(changes);
    envp.reserve(entries.size() + 1);
    for (std::string& entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // glibc's posix_spawn waits until the child has executed the program, and returns the
  // execve's error when it could not.
  return ::posix_spawn(&pid, path, setup.actions(), setup.attributes(), argv.data(),
                       changes.empty() ? environ : envp.data());
}

void reapOnItsOwnThread(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program stays a zombie until we exit.
  }
}

}  // namespace

Expected<pid_t> spawnDetached(const Path& program, const std::vector<std::string>& arguments,
                              const std::optional<Path>& workingDirectory,
                              const EnvironmentChanges& environment) {
  const std::string context =
      "cannot start \"" + program.string() + "\"" +
      (workingDirectory && !workingDirectory->empty() ? " in \"" + workingDirectory->string() + "\""
                                                      : std::string());
  if (arguments.empty())
    return Error::posix(EINVAL, context);
  SpawnSetup setup;
  if (const int error = setup.prepare(workingDirectory); error != 0)
    return Error::posix(error, context);
  pid_t pid = 0;
  int error = spawnWith(setup, program.c_str(), arguments, environment, pid);
  if (error == ENOEXEC) {
    std::vector<std::string> viaShell = {"/bin/sh", program.string()};
    viaShell.insert(viaShell.end(), arguments.begin() + 1, arguments.end());
    error = spawnWith(setup, "/bin/sh", viaShell, environment, pid);
  }
  if (error != 0)
    return Error::posix(error, context);
  return pid;
}

void reapChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (const pid_t pid : pids) {
    // By number: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exited >= 0) {
      pollfd wait{exited, POLLIN, 0};
      int ready = 0;
      do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (ready == -1 && errno == EINTR);
      ::close(exited);
      if (ready == 1 && ::waitpid(pid, nullptr, WNOHANG) == pid)
        continue;
    }
    reapOnItsOwnThread(pid);
  }
}

namespace {
// The XDG rules: an unset, empty or relative value is ignored. The default lies in the home
// folder, and a home folder that is not an absolute path gives none.
Path fromVariableOr(Env& env, std::string_view name, const Path& inHome) {
  if (auto value = env.environmentVariable(name); value && !value->empty() && (*value)[0] == '/')
    return *value;
  const Path home = env.homeDirectory();
  if (!home.is_absolute())
    return {};
  return home / inHome;
}
}  // namespace

Path xdgDataHome(Env& env) {
  return fromVariableOr(env, "XDG_DATA_HOME", Path(".local") / "share");
}
Path xdgConfigHome(Env& env) {
  return fromVariableOr(env, "XDG_CONFIG_HOME", ".config");
}
Path xdgStateHome(Env& env) {
  return fromVariableOr(env, "XDG_STATE_HOME", Path(".local") / "state");
}

std::optional<Path> applicationGroupContainer(Env& env, std::string_view identifier, bool create) {
  if (identifier.empty())
    return std::nullopt;
  const Path dataHome = xdgDataHome(env);
  if (dataHome.empty())
    return std::nullopt;
  const Path container = dataHome / std::string(identifier);
  if (env.fileType(container, /*followLinks=*/true) == Env::FileType::directory)
    return container;
  if (!create)
    return std::nullopt;
  // Only the group's programs, which run as this user, may read what they share here.
  if (!env.createPrivateDirectory(container))
    return container;
  return std::nullopt;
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

Expected<std::string> PosixEnv::readStandardInput() {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return Error::posix(errno, "reading standard input");
    }
  }
}

bool PosixEnv::isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace tessary::platform
