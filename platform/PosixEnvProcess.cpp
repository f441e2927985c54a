#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/PosixEnv.h"
#include "platform/WriteAll.h"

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
  const void* lookup = isReturnAddress && value > 0 ? reinterpret_cast<void*>(value - 1) : address;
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
  bool broken = false;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      broken = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (broken && !pendingBefore) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void PosixEnv::writeToStandardOutput(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void PosixEnv::writeToStandardError(std::string_view text) {
  writeAll(STDERR_FILENO, text);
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
  const auto isDirectory = [&] {
    struct stat status;
    return ::stat(container.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  };
  if (isDirectory())
    return container;
  if (!create)
    return std::nullopt;
  (void)env.createPrivateDirectory(dataHome);
  // Only the group's programs, which run as this user, may read what they share here.
  if (::mkdir(container.c_str(), 0700) == 0 || (errno == EEXIST && isDirectory()))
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

}  // namespace platform
