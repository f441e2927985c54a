// End-to-end figures of the real program: tessary-share started with posix_spawn, posting with
// --note (so no sheet is shown) to a desktop entry whose program exits at once, beside the
// alternatives doing the same work: a shell script for one small PDF, cp(1) for the copies.
// Each benchmark runs ours and the alternative in turns; its time is ours, the counter theirs_s
// the alternative's.
//
// Every child runs in a private home, temporary folder and XDG folders under one sandbox, with
// standard input from /dev/null. After each timed run, and outside the time, the outcome is
// checked: exit status 0, the package's path as the last line of standard output, Info.json
// listing every file and Files holding them. A run that did not hand its package over fails the
// benchmark, so a broken program cannot produce a fast figure. Peak memory is the child's
// ru_maxrss from wait4.
//
// The sandbox and the files are made in $TESSARY_BENCH_DIR, else $TMPDIR, else /tmp, so that the
// copies stay on that file system, and removed at the end. Each set of files is made the first
// time a benchmark needs it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t GiB = 1024 * MiB;

fs::path benchParent() {
  for (const char* variable : {"TESSARY_BENCH_DIR", "TMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      return value;
  }
  return "/tmp";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "post_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The folders the children live in, and the environment that points them there.
struct Sandbox {
  fs::path root;
  fs::path corpus;
  fs::path tmp;
  fs::path output;
  std::vector<std::string> environment;
};

Sandbox* sandboxMade = nullptr;

const Sandbox& sandbox() {
  static const bool ready = [] {
    auto* box = new Sandbox;
    std::string pattern = (benchParent() / "post-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      die("mkdtemp " + pattern);
    box->root = fs::canonical(pattern);
    sandboxMade = box;
    const fs::path home = box->root / "home";
    const std::pair<const char*, fs::path> folders[] = {
        {"HOME", home},
        {"TMPDIR", box->root / "tmp"},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CACHE_HOME", home / ".cache"},
    };
    for (const auto& [variable, folder] : folders) {
      fs::create_directories(folder);
      box->environment.push_back(std::string(variable) + "=" + folder.string());
    }
    const char* path = std::getenv("PATH");
    box->environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    box->tmp = box->root / "tmp";
    box->corpus = box->root / "corpus";
    box->output = box->root / "output";
    fs::create_directories(box->corpus);
    fs::create_directories(box->output);

    // The main application: a desktop entry whose program exits at once.
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/com.marlowen.Tessary.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tessary\nExec=/bin/true %f\n";
    return true;
  }();
  (void)ready;
  return *sandboxMade;
}

// One MiB of random bytes; each file is a slice of it with its own number at the front, which is
// all the copy path can tell apart.
const std::vector<char>& randomBlock() {
  static const auto* block = [] {
    auto* bytes = new std::vector<char>(MiB);
    std::mt19937_64 generator(42);
    for (std::size_t i = 0; i < bytes->size(); i += 8) {
      const std::uint64_t word = generator();
      std::memcpy(bytes->data() + i, &word, 8);
    }
    return bytes;
  }();
  return *block;
}

void writeFile(const fs::path& path, std::size_t size, std::size_t number) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    die("create " + path.string());
  std::vector<char> block = randomBlock();
  const std::string header = "%PDF-1.4\n%" + std::to_string(number) + "\n";
  std::memcpy(block.data(), header.data(), header.size());
  for (std::size_t written = 0; written < size;) {
    const std::size_t chunk = std::min(size - written, block.size());
    const ssize_t put = ::write(fd, block.data(), chunk);
    if (put <= 0)
      die("write " + path.string());
    written += static_cast<std::size_t>(put);
    block[header.size()] ^= 1;  // no two chunks alike
  }
  ::close(fd);
}

// `count` PDFs of `size` bytes in a folder of the corpus, as paths relative to the corpus, where
// the children run. Made once per (count, size); a smaller count of the same size reuses the
// first files of a larger set when that is already made.
const std::vector<std::string>& files(std::size_t count, std::size_t size) {
  static std::map<std::size_t, std::vector<std::string>> made;  // by size
  std::vector<std::string>& set = made[size];
  if (set.size() < count) {
    const std::string folder = "files-" + std::to_string(size);
    fs::create_directories(sandbox().corpus / folder);
    for (std::size_t i = set.size(); i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%05zu.pdf", i);
      set.push_back(folder + name);
      writeFile(sandbox().corpus / set.back(), size, i);
    }
  }
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> prefixes;
  auto [at, inserted] = prefixes.try_emplace({count, size});
  if (inserted)
    at->second.assign(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(count));
  return at->second;
}

struct Run {
  int status = -1;  // as from wait4
  double seconds = 0;
  long maxrssKiB = 0;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children are started by a small process forked before the benchmark grows. Linux carries
// the peak memory of the image a process replaces at exec into its ru_maxrss, and posix_spawn's
// child replaces an image that shares this process's memory; started from here, every child
// would report at least this process's own peak.
class Launcher {
 public:
  // Call first in main, while this process is still small and has one thread.
  static void start() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
      die("socketpair");
    const pid_t pid = ::fork();
    if (pid < 0)
      die("fork");
    if (pid == 0) {
      ::close(sockets[0]);
      serve(sockets[1]);
      ::_exit(0);
    }
    ::close(sockets[1]);
    socket_ = sockets[0];
  }

  struct Outcome {
    int spawnError = 0;
    int status = -1;
    double seconds = 0;
    long maxrssKiB = 0;
  };

  // Starts `argv` in `folder` with `environment`, standard input from /dev/null and the other two
  // into files, and waits for it. The time runs from just before posix_spawn to the return of
  // wait4, in the launcher.
  static Outcome run(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, const fs::path& folder,
                     const fs::path& outPath, const fs::path& errPath) {
    std::vector<std::string> request = {folder.string(), outPath.string(), errPath.string(),
                                        std::to_string(argv.size())};
    request.insert(request.end(), argv.begin(), argv.end());
    request.insert(request.end(), environment.begin(), environment.end());
    std::string bytes;
    appendNumber(bytes, request.size());
    for (const std::string& field : request) {
      appendNumber(bytes, field.size());
      bytes += field;
    }
    if (!writeAll(socket_, bytes.data(), bytes.size()))
      die("launcher request");
    Outcome outcome;
    if (!readAll(socket_, &outcome, sizeof outcome))
      die("launcher answer");
    return outcome;
  }

 private:
  static void appendNumber(std::string& bytes, std::size_t number) {
    const auto value = static_cast<std::uint32_t>(number);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

  static bool writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t put = ::write(fd, at, size);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return false;
      at += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  static bool readAll(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t got = ::read(fd, at, size);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static bool readField(int fd, std::string& field) {
    std::uint32_t size = 0;
    if (!readAll(fd, &size, sizeof size))
      return false;
    field.resize(size);
    return readAll(fd, field.data(), size);
  }

  [[noreturn]] static void serve(int fd) {
    std::vector<std::string> fields;
    while (true) {
      std::uint32_t count = 0;
      if (!readAll(fd, &count, sizeof count) || count < 4)
        ::_exit(0);
      fields.resize(count);
      for (std::string& field : fields) {
        if (!readField(fd, field))
          ::_exit(1);
      }
      const Outcome outcome = spawnAndWait(fields);
      if (!writeAll(fd, &outcome, sizeof outcome))
        ::_exit(1);
    }
  }

  static Outcome spawnAndWait(std::vector<std::string>& fields) {
    const std::size_t argc = std::stoul(fields[3]);
    std::vector<char*> args;
    std::vector<char*> envp;
    for (std::size_t i = 4; i < fields.size(); ++i)
      (i < 4 + argc ? args : envp).push_back(fields[i].data());
    args.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, fields[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, fields[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, fields[0].c_str());

    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    outcome.spawnError = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (outcome.spawnError != 0)
      return outcome;
    struct rusage usage {};
    while (::wait4(pid, &outcome.status, 0, &usage) < 0) {
      if (errno != EINTR) {
        outcome.spawnError = errno;
        return outcome;
      }
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.maxrssKiB = usage.ru_maxrss;
    return outcome;
  }

  static inline int socket_ = -1;
};

// Starts `argv` in the corpus folder with the sandbox's environment and waits for it.
std::optional<Run> spawnAndWait(const std::vector<std::string>& argv) {
  const Sandbox& box = sandbox();
  const fs::path outPath = box.output / "stdout";
  const fs::path errPath = box.output / "stderr";
  const Launcher::Outcome outcome =
      Launcher::run(argv, box.environment, box.corpus, outPath, errPath);
  if (outcome.spawnError != 0) {
    errno = outcome.spawnError;
    return std::nullopt;
  }
  Run run;
  run.status = outcome.status;
  run.seconds = outcome.seconds;
  run.maxrssKiB = outcome.maxrssKiB;
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

std::string describeExit(const Run& run) {
  if (WIFEXITED(run.status))
    return "exit status " + std::to_string(WEXITSTATUS(run.status));
  if (WIFSIGNALED(run.status))
    return std::string("killed by signal ") + strsignal(WTERMSIG(run.status));
  return "ended oddly";
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n')
    trimmed.pop_back();
  const std::size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

std::size_t entriesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// Why the run did not hand over a package of `expectedFiles` files, or nothing when it did.
// Returns the package's item-replacement directory through `made`, for removal.
std::optional<std::string> checkPost(const Run& run, std::size_t expectedFiles, fs::path& made) {
  const fs::path package = lastLine(run.out);
  if (package.extension() == ".tessary-package" && package.parent_path().has_filename())
    made = package.parent_path();
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
    return describeExit(run) + ": " + lastLine(run.err);
  if (made.empty() || !fs::is_directory(package))
    return "no package directory on standard output: \"" + package.string() + "\"";
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(slurp(package / "Info.json"));
  } catch (const std::exception& error) {
    return std::string("Info.json: ") + error.what();
  }
  if (!manifest.contains("files") || manifest["files"].size() != expectedFiles)
    return "Info.json does not list " + std::to_string(expectedFiles) + " files";
  for (const auto& entry : manifest["files"]) {
    if (!entry.contains("filename") ||
        !fs::is_regular_file(package / "Files" / entry["filename"].get<std::string>()))
      return "Info.json lists a file that is not in Files: " + entry.dump();
  }
  if (entriesIn(package / "Files") != expectedFiles)
    return "Files does not hold " + std::to_string(expectedFiles) + " files";
  return std::nullopt;
}

void removeAll(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

const std::string& tessaryShare() {
  static const std::string program = [] {
    const char* override = std::getenv("TESSARY_SHARE");
    // The children run in the corpus folder.
    return fs::absolute(override && *override ? override : TESSARY_SHARE_PROGRAM).string();
  }();
  return program;
}

// One side of a comparison: the command, what to make ready before it (not timed), and how to
// tell that a run did the work, cleaning up after it (not timed either).
struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::function<void()> prepare;
  std::function<std::optional<std::string>(const Run&)> check;
};

// A post of `paths` with a note, by a program that prints the package's path last.
Contender poster(std::string name, std::vector<std::string> command,
                 const std::vector<std::string>& paths) {
  command.insert(command.end(), paths.begin(), paths.end());
  const std::size_t expected = paths.size();
  return {std::move(name), std::move(command), nullptr,
          [expected](const Run& run) -> std::optional<std::string> {
            fs::path made;
            std::optional<std::string> problem = checkPost(run, expected, made);
            if (!made.empty() && made.parent_path() == sandbox().tmp)
              removeAll(made);
            return problem;
          }};
}

Contender tessaryShareCommand(const std::vector<std::string>& paths) {
  return poster("tessary-share", {tessaryShare(), "--note", "x"}, paths);
}

Contender shellScript(const std::vector<std::string>& paths) {
  return poster("shell script", {"/bin/sh", POST_BY_SHELL_SCRIPT, "x"}, paths);
}

// cp(1) of the same files into a fresh folder on the same file system.
Contender cp(const std::vector<std::string>& paths) {
  const fs::path target = sandbox().tmp / "cp-target";
  std::vector<std::string> argv = {"cp", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  argv.push_back(target.string());
  const std::size_t expected = paths.size();
  return {"cp", std::move(argv),
          [target] {
            removeAll(target);
            fs::create_directory(target);
          },
          [target, expected](const Run& run) -> std::optional<std::string> {
            const std::size_t copied = entriesIn(target);
            removeAll(target);
            if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
              return describeExit(run) + ": " + lastLine(run.err);
            if (copied != expected)
              return "copied " + std::to_string(copied) + " of " + std::to_string(expected);
            return std::nullopt;
          }};
}

// Start-up and exit with nothing to share: the program refuses at once with a usage error, after
// loading, reading its settings and parsing the command line.
Contender startupOnly() {
  return {"tessary-share",
          {tessaryShare(), "--note", "x"},
          nullptr,
          [](const Run& run) -> std::optional<std::string> {
            if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2 &&
                run.err.find("nothing to share") != std::string::npos)
              return std::nullopt;
            return "expected the usage error for nothing to share, got " + describeExit(run) +
                   ": " + lastLine(run.err);
          }};
}

// The floor under every row: starting and reaping a program that does nothing.
Contender spawnTrue() {
  return {"/bin/true", {"/bin/true"}, nullptr, [](const Run& run) -> std::optional<std::string> {
            if (run.status == 0)
              return std::nullopt;
            return describeExit(run);
          }};
}

// Ours and the alternative run in turns, the order swapped every iteration, so that both meet the
// same machine: on a shared machine the load may change between two benchmarks run one after the
// other, and a ratio of those would measure the load. The benchmark's time is ours; the
// alternative's time per run is the counter theirs_s, its peak memory theirs_maxrss_MiB.
void benchAgainst(benchmark::State& state, const Contender& ours, const Contender& theirs,
                  std::size_t filesPerRun, std::size_t bytesPerRun) {
  double theirsSeconds = 0;
  long oursMaxrss = 0;
  long theirsMaxrss = 0;
  bool oursFirst = true;
  bool failed = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      const bool isOurs = (turn == 0) == oursFirst;
      const Contender& contender = isOurs ? ours : theirs;
      if (contender.prepare)
        contender.prepare();
      const std::optional<Run> run = spawnAndWait(contender.argv);
      if (!run) {
        state.SkipWithError(
            ("cannot start " + contender.argv[0] + ": " + std::strerror(errno)).c_str());
        failed = true;
        break;
      }
      if (const std::optional<std::string> problem = contender.check(*run)) {
        state.SkipWithError((contender.name + ": " + *problem).c_str());
        failed = true;
        break;
      }
      if (isOurs) {
        state.SetIterationTime(run->seconds);
        oursMaxrss = std::max(oursMaxrss, run->maxrssKiB);
      } else {
        theirsSeconds += run->seconds;
        theirsMaxrss = std::max(theirsMaxrss, run->maxrssKiB);
      }
    }
    if (failed)
      break;
    oursFirst = !oursFirst;
  }
  state.SetLabel("against " + theirs.name);
  state.counters["theirs_s"] =
      benchmark::Counter(theirsSeconds, benchmark::Counter::kAvgIterations);
  state.counters["maxrss_MiB"] = static_cast<double>(oursMaxrss) / 1024.0;
  state.counters["theirs_maxrss_MiB"] = static_cast<double>(theirsMaxrss) / 1024.0;
  if (filesPerRun > 0) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * filesPerRun));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerRun));
  }
}

std::string sizeName(std::size_t size) {
  if (size >= GiB && size % GiB == 0)
    return std::to_string(size / GiB) + "GiB";
  if (size >= MiB && size % MiB == 0)
    return std::to_string(size / MiB) + "MiB";
  return std::to_string(size / KiB) + "KiB";
}

// Iterations per repetition for a post of about `bytes` in `count` files: enough runs to average
// out the scheduler on small posts, few on large ones.
int iterationsFor(std::size_t count, std::size_t bytes) {
  if (bytes >= 256 * MiB || count >= 5000)
    return 1;
  if (bytes >= 32 * MiB || count >= 1000)
    return 3;
  if (count >= 100)
    return 10;
  return 20;
}

void registerAgainst(const std::string& name, int iterations, std::size_t count, std::size_t size,
                     std::function<Contender()> ours, std::function<Contender()> theirs) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [=](benchmark::State& state) { benchAgainst(state, ours(), theirs(), count, count * size); })
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
}

// A post of `count` files of `size` bytes by tessary-share, against `alternative` posting the
// same files. The files are made when the benchmark first runs.
void registerPost(const std::string& name, std::size_t count, std::size_t size,
                  Contender (*alternative)(const std::vector<std::string>&)) {
  registerAgainst(
      name, iterationsFor(count, count * size), count, size,
      [=] { return tessaryShareCommand(files(count, size)); },
      [=] { return alternative(files(count, size)); });
}

void registerAll() {
  registerAgainst("startup", 20, 0, 0, startupOnly, spawnTrue);
  registerPost("post_1_pdf", 1, 12 * KiB, shellScript);
  registerPost("post_1x1GiB", 1, GiB, cp);
  registerPost("post_2000x64KiB", 2000, 64 * KiB, cp);

  // How a post grows with the number of files, and with their size.
  for (const std::size_t count : {10, 100, 1000, 10000})
    registerPost("count/" + std::to_string(count) + "x4KiB", count, 4 * KiB, cp);
  for (const std::size_t size : {4 * KiB, 64 * KiB, MiB, 16 * MiB})
    registerPost("size/64x" + sizeName(size), 64, size, cp);
}

}  // namespace

int main(int argc, char** argv) {
  Launcher::start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (sandboxMade != nullptr)
    removeAll(sandboxMade->root);
  return 0;
}
