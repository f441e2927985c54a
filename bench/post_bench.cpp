// End-to-end figures of the real program: tessary-share started with posix_spawn, posting with
// --note (so no sheet is shown) to a desktop entry whose program exits at once, beside the
// alternatives doing the same work (a shell script for one small PDF, cp(1) for the copies) and
// the floors under them (floor_post: the same work in a small C program; floor_copy: threads
// copying in the kernel). Each benchmark runs ours, the alternative and the floor in turns; its
// time is ours, the counters theirs_s and floor_s the others' means, and ours_p50_s,
// theirs_p90_s and the like percentiles over all runs of all repetitions.
//
// Every child runs in a private home, temporary folder and XDG folders under one sandbox, with
// standard input from /dev/null. After each timed run, and outside the time, the outcome is
// checked: exit status 0, the package's path as the last line of standard output, Info.json
// listing every file and Files holding them with all their bytes (a copy into a folder: the
// folder holding the files and their bytes). A run that did not do its work fails the
// benchmark, so a broken program cannot produce a fast figure. Peak memory is the child's
// ru_maxrss from wait4, its CPU time the user and system time from the same rusage; both for
// each side.
//
// The sandbox and the files are made in $TESSARY_BENCH_DIR, else $TMPDIR, else /tmp, so that the
// copies stay on that file system; the rows on tmpfs use a folder in $TESSARY_BENCH_TMPFS_DIR,
// else /dev/shm. When $TESSARY_BENCH_JOURNALED_DIR names a folder on an ext4 with a journal, the
// small posts run again with everything of theirs there: the files, $TMPDIR and the home, where
// the log is kept and synchronized at exit. All are removed at the end. Each set of files is made
// the first time a benchmark needs it, and the children run in the files' folder, which they
// name by their bare names (100,000 absolute paths would not fit the kernel's argument limit).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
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
#include <stdexcept>
#include <string>
#include <tuple>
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

// Where a post's temporary folder (or a set of files) lives: on the benchmark's disk, on tmpfs,
// or on an ext4 with a journal, where the home is too.
enum class Place { disk, tmpfs, journaled };

// The folders the children live in, and the environment that points them there. Everything but
// $TMPDIR (and a tmpfs corpus for sources that must not be read from the disk) is on the disk.
struct Sandbox {
  fs::path root;
  fs::path corpus;
  fs::path tmp;
  fs::path output;
  std::vector<std::string> environment;  // without TMPDIR
};

Sandbox* sandboxMade = nullptr;
fs::path* tmpfsMade = nullptr;
Sandbox* journaledMade = nullptr;

// A folder made by mkdtemp under `parent`, canonical.
fs::path freshFolder(const fs::path& parent, const char* prefix) {
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    die("mkdtemp " + pattern);
  return fs::canonical(pattern);
}

// A home with its XDG folders under `root`, and the main application in it: a desktop entry
// whose program exits at once. Returns the environment that names them, with PATH.
std::vector<std::string> makeHome(const fs::path& root) {
  std::vector<std::string> environment;
  const fs::path home = root / "home";
  const std::pair<const char*, fs::path> folders[] = {
      {"HOME", home},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_CACHE_HOME", home / ".cache"},
  };
  for (const auto& [variable, folder] : folders) {
    fs::create_directories(folder);
    environment.push_back(std::string(variable) + "=" + folder.string());
  }
  const char* path = std::getenv("PATH");
  environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/com.marlowen.Tessary.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tessary\nExec=/bin/true %f\n";
  return environment;
}

const Sandbox& sandbox() {
  static const bool ready = [] {
    auto* box = new Sandbox;
    box->root = freshFolder(benchParent(), "post-bench");
    sandboxMade = box;
    box->environment = makeHome(box->root);
    box->tmp = box->root / "tmp";
    box->corpus = box->root / "corpus";
    box->output = box->root / "output";
    fs::create_directories(box->tmp);
    fs::create_directories(box->corpus);
    fs::create_directories(box->output);
    return true;
  }();
  (void)ready;
  return *sandboxMade;
}

// The folder on an ext4 with a journal that $TESSARY_BENCH_JOURNALED_DIR names, if any.
const char* journaledParent() {
  const char* parent = std::getenv("TESSARY_BENCH_JOURNALED_DIR");
  return parent != nullptr && *parent != '\0' ? parent : nullptr;
}

// A second sandbox, with its home, in that folder; made on first use and removed at the end.
const Sandbox& journaledSandbox() {
  static const bool ready = [] {
    const char* parent = journaledParent();
    if (parent == nullptr)
      return false;
    auto* box = new Sandbox;
    box->root = freshFolder(parent, "post-bench");
    journaledMade = box;
    struct statfs system {};
    if (::statfs(box->root.c_str(), &system) != 0 || system.f_type != EXT4_SUPER_MAGIC)
      return false;
    box->environment = makeHome(box->root);
    box->tmp = box->root / "tmp";
    box->corpus = box->root / "corpus";
    fs::create_directories(box->tmp);
    fs::create_directories(box->corpus);
    return true;
  }();
  if (!ready)
    throw std::runtime_error(std::string(journaledParent() ? journaledParent() : "(unset)") +
                             " is not on ext4 (set TESSARY_BENCH_JOURNALED_DIR)");
  return *journaledMade;
}

// A folder of this run on tmpfs, made on first use in $TESSARY_BENCH_TMPFS_DIR, else /dev/shm,
// and removed at the end with the sandbox.
const fs::path& tmpfsRoot() {
  static const bool ready = [] {
    const char* parent = std::getenv("TESSARY_BENCH_TMPFS_DIR");
    const fs::path folder = freshFolder(parent && *parent ? parent : "/dev/shm", "post-bench");
    tmpfsMade = new fs::path(folder);
    struct statfs system {};
    if (::statfs(folder.c_str(), &system) != 0 || system.f_type != TMPFS_MAGIC)
      return false;
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "corpus");
    return true;
  }();
  if (!ready)
    throw std::runtime_error(tmpfsMade->parent_path().string() +
                             " is not on tmpfs (set TESSARY_BENCH_TMPFS_DIR)");
  return *tmpfsMade;
}

fs::path tmpFor(Place place) {
  switch (place) {
    case Place::disk:
      return sandbox().tmp;
    case Place::tmpfs:
      return tmpfsRoot() / "tmp";
    case Place::journaled:
      return journaledSandbox().tmp;
  }
  return sandbox().tmp;
}

fs::path corpusFor(Place place) {
  switch (place) {
    case Place::disk:
      return sandbox().corpus;
    case Place::tmpfs:
      return tmpfsRoot() / "corpus";
    case Place::journaled:
      return journaledSandbox().corpus;
  }
  return sandbox().corpus;
}

// The home of the sandbox on the journaled ext4 for its posts, the disk's for the others.
std::vector<std::string> environmentFor(Place place) {
  std::vector<std::string> environment =
      place == Place::journaled ? journaledSandbox().environment : sandbox().environment;
  environment.push_back("TMPDIR=" + tmpFor(place).string());
  return environment;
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

void syncFileSystemOf(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    die("open " + path.string());
  if (::syncfs(fd) != 0)
    die("syncfs " + path.string());
  ::close(fd);
}

// Files by their bare names, and the folder that holds them, where the children run.
struct FileSet {
  fs::path folder;
  std::vector<std::string> names;
};

// `count` PDFs of `size` bytes in a folder of the corpus in `place`, named 00000.pdf and on.
// Made once per (size, place); a smaller count of the same size takes the first files of a larger
// set when that is already made.
const FileSet& files(std::size_t count, std::size_t size, Place place = Place::disk) {
  static std::map<std::pair<std::size_t, Place>, FileSet> made;
  FileSet& set = made[{size, place}];
  if (set.names.size() < count) {
    set.folder = corpusFor(place) / ("files-" + std::to_string(size));
    fs::create_directories(set.folder);
    for (std::size_t i = set.names.size(); i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05zu.pdf", i);
      set.names.push_back(name);
      writeFile(set.folder / set.names.back(), size, i);
    }
    // Written out now, not during the first timed runs.
    syncFileSystemOf(set.folder);
  }
  static std::map<std::tuple<std::size_t, std::size_t, Place>, FileSet> prefixes;
  auto [at, inserted] = prefixes.try_emplace({count, size, place});
  if (inserted) {
    at->second.folder = set.folder;
    at->second.names.assign(set.names.begin(),
                            set.names.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return at->second;
}

struct Run {
  int status = -1;  // as from wait4
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time, of the child and what it waited for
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
    double cpuSeconds = 0;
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
    outcome.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    return outcome;
  }

  static double secondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }

  static inline int socket_ = -1;
};

// Starts `argv` in `folder` with the sandbox's environment, $TMPDIR in `place`, and waits for it.
std::optional<Run> spawnAndWait(const std::vector<std::string>& argv, Place place,
                                const fs::path& folder) {
  const Sandbox& box = sandbox();
  const fs::path outPath = box.output / "stdout";
  const fs::path errPath = box.output / "stderr";
  const Launcher::Outcome outcome =
      Launcher::run(argv, environmentFor(place), folder, outPath, errPath);
  if (outcome.spawnError != 0) {
    errno = outcome.spawnError;
    return std::nullopt;
  }
  Run run;
  run.status = outcome.status;
  run.seconds = outcome.seconds;
  run.maxrssKiB = outcome.maxrssKiB;
  run.cpuSeconds = outcome.cpuSeconds;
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

// What a folder holds: how many entries, and the bytes of its regular files.
struct Contents {
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;
};

Contents contentsOf(const fs::path& folder) {
  std::error_code error;
  Contents contents;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    ++contents.entries;
    std::error_code sizeError;
    const std::uintmax_t size = it->file_size(sizeError);
    if (!sizeError)
      contents.bytes += size;
  }
  return contents;
}

// Why `folder` does not hold exactly the expected copies, or nothing when it does. A program
// that made the names but not the data (or only part of it) fails here.
std::optional<std::string> checkCopies(const fs::path& folder, std::size_t files,
                                       std::uintmax_t bytes) {
  const Contents contents = contentsOf(folder);
  if (contents.entries != files)
    return folder.filename().string() + " holds " + std::to_string(contents.entries) + " of " +
           std::to_string(files) + " files";
  if (contents.bytes != bytes)
    return folder.filename().string() + " holds " + std::to_string(contents.bytes) + " of " +
           std::to_string(bytes) + " bytes";
  return std::nullopt;
}

// Why the run did not hand over a package of `expectedFiles` files and `expectedBytes` bytes, or
// nothing when it did. Returns the package's item-replacement directory through `made`, for
// removal.
std::optional<std::string> checkPost(const Run& run, std::size_t expectedFiles,
                                     std::uintmax_t expectedBytes, fs::path& made) {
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
    if (!entry.contains("filename") || !entry["filename"].is_string() ||
        !fs::is_regular_file(package / "Files" / entry["filename"].get<std::string>()))
      return "Info.json lists a file that is not in Files: " + entry.dump();
  }
  return checkCopies(package / "Files", expectedFiles, expectedBytes);
}

void removeAll(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// A program of this build, or the one an environment variable names instead (the children run in
// the corpus folder, so the path is made absolute).
std::string program(const char* variable, const char* built) {
  const char* override = std::getenv(variable);
  return fs::absolute(override && *override ? override : built).string();
}

const std::string& tessaryShare() {
  static const std::string path = program("TESSARY_SHARE", TESSARY_SHARE_PROGRAM);
  return path;
}

// One side of a comparison: the command, the folder it runs in, where its $TMPDIR is, what to make
// ready before it (not timed), and how to tell that a run did the work, cleaning up after it (not
// timed either).
struct Contender {
  std::string name;
  std::vector<std::string> argv;
  fs::path folder;
  Place place = Place::disk;
  std::function<void()> prepare;
  std::function<std::optional<std::string>(const Run&)> check;
};

std::uintmax_t bytesOf(const FileSet& set) {
  std::uintmax_t bytes = 0;
  for (const std::string& name : set.names)
    bytes += fs::file_size(set.folder / name);
  return bytes;
}

// A post of `set` with a note, by a program that prints the package's path last.
Contender poster(std::string name, std::vector<std::string> command, const FileSet& set,
                 Place place) {
  command.insert(command.end(), set.names.begin(), set.names.end());
  const std::size_t files = set.names.size();
  const std::uintmax_t bytes = bytesOf(set);
  const fs::path tmp = tmpFor(place);
  return {std::move(name),
          std::move(command),
          set.folder,
          place,
          nullptr,
          [files, bytes, tmp](const Run& run) -> std::optional<std::string> {
            fs::path made;
            std::optional<std::string> problem = checkPost(run, files, bytes, made);
            if (!made.empty() && made.parent_path() == tmp)
              removeAll(made);
            return problem;
          }};
}

Contender tessaryShareCommand(const FileSet& set, Place place) {
  return poster("tessary-share", {tessaryShare(), "--note", "x"}, set, place);
}

Contender shellScript(const FileSet& set, Place place) {
  return poster("shell script", {"/bin/sh", POST_BY_SHELL_SCRIPT, "x"}, set, place);
}

// The same work as a post in a small C program: the floor under the one-file post.
Contender floorPost(const FileSet& set, Place place) {
  static const std::string path = program("TESSARY_FLOOR_POST", FLOOR_POST_PROGRAM);
  return poster("floor_post", {path, "x"}, set, place);
}

// A copy of `set` into a fresh folder in `place` by `command` (which takes the folder last, or
// where "{}" stands), checked by what the folder holds.
Contender copier(std::string name, std::vector<std::string> command, const FileSet& set,
                 Place place) {
  const fs::path target = tmpFor(place) / (name + "-target");
  const auto folder = std::find(command.begin(), command.end(), "{}");
  if (folder != command.end()) {
    *folder = target.string();
    command.insert(command.end(), set.names.begin(), set.names.end());
  } else {
    command.insert(command.end(), set.names.begin(), set.names.end());
    command.push_back(target.string());
  }
  const std::size_t files = set.names.size();
  const std::uintmax_t bytes = bytesOf(set);
  return {std::move(name),
          std::move(command),
          set.folder,
          place,
          [target] {
            removeAll(target);
            fs::create_directory(target);
          },
          [target, files, bytes](const Run& run) -> std::optional<std::string> {
            std::optional<std::string> problem = checkCopies(target, files, bytes);
            removeAll(target);
            if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
              return describeExit(run) + ": " + lastLine(run.err);
            return problem;
          }};
}

// cp(1) of the same files into a fresh folder on the same file system.
Contender cp(const FileSet& set, Place place) {
  return copier("cp", {"cp", "--"}, set, place);
}

// Threads copying the files into one folder in the kernel and nothing else: the floor under the
// posts of many files. Eight threads, as many as the posts' copies can use before the one
// folder's lock is all they wait on; one for a single file.
constexpr int floorThreads = 8;

Contender floorCopy(const FileSet& set, Place place) {
  static const std::string path = program("TESSARY_FLOOR_COPY", FLOOR_COPY_PROGRAM);
  return copier("floor_copy", {path, std::to_string(floorThreads), "{}"}, set, place);
}

// Start-up and exit with nothing to share: the program refuses at once with a usage error, after
// loading, reading its settings and parsing the command line.
Contender startupOnly(std::string name = "tessary-share", std::string path = tessaryShare(),
                      Place place = Place::disk) {
  return {std::move(name),
          {std::move(path), "--note", "x"},
          corpusFor(place),
          place,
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
Contender spawnTrue(Place place = Place::disk) {
  return {"/bin/true",
          {"/bin/true"},
          corpusFor(place),
          place,
          nullptr,
          [](const Run& run) -> std::optional<std::string> {
            if (run.status == 0)
              return std::nullopt;
            return describeExit(run);
          }};
}

// Every time each side of a benchmark took, over all its repetitions so far: the percentiles are
// taken over all of them, so that 5 repetitions of 30 runs give the p90 of 150.
std::map<std::string, std::vector<std::vector<double>>>& pooledTimes() {
  static std::map<std::string, std::vector<std::vector<double>>> pools;
  return pools;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // The nearest rank: a value that was measured, never one between two.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Google Benchmark's statistic for the pooled percentiles: the last repetition's value, which
// covers every repetition. (Its time and the other counters mean nothing under this name.)
double lastRepetition(const std::vector<double>& values) {
  return values.empty() ? 0.0 : values.back();
}

// Ours, the alternative and, when there is one, the floor run in turns, the order rotated every
// iteration, so that all meet the same machine: on a shared machine the load may change between
// two benchmarks run one after the other, and a ratio of those would measure the load. The
// benchmark's time is ours; the alternative's mean time per run is the counter theirs_s, the
// floor's floor_s. ours_p50_s, theirs_p90_s and the like are percentiles over every run of the
// benchmark's repetitions so far (read them from the "pooled" statistic). maxrss_MiB,
// theirs_maxrss_MiB and floor_maxrss_MiB are the peak memory of each side; ours_cpu_s,
// theirs_cpu_s and floor_cpu_s the mean CPU time (user and system) of a run of each.
void benchAgainst(benchmark::State& state, const std::string& name,
                  const std::vector<Contender>& contenders, std::size_t filesPerRun,
                  std::size_t bytesPerRun) {
  static const char* const sides[] = {"ours", "theirs", "floor"};
  std::vector<std::vector<double>>& pool = pooledTimes()[name];
  pool.resize(contenders.size());
  std::vector<double> seconds(contenders.size(), 0.0);
  std::vector<double> cpuSeconds(contenders.size(), 0.0);
  std::vector<long> maxrss(contenders.size(), 0);
  std::size_t first = 0;
  bool failed = false;
  // Dirty pages that the making of the files, or anything else on the machine, left behind are
  // written out now rather than in the middle of a large post.
  if (bytesPerRun >= 256 * MiB)
    syncFileSystemOf(tmpFor(contenders[0].place));
  for (auto _ : state) {
    for (std::size_t turn = 0; turn < contenders.size() && !failed; ++turn) {
      const std::size_t side = (first + turn) % contenders.size();
      const Contender& contender = contenders[side];
      if (contender.prepare)
        contender.prepare();
      const std::optional<Run> run =
          spawnAndWait(contender.argv, contender.place, contender.folder);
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
      if (side == 0)
        state.SetIterationTime(run->seconds);
      seconds[side] += run->seconds;
      cpuSeconds[side] += run->cpuSeconds;
      maxrss[side] = std::max(maxrss[side], run->maxrssKiB);
      pool[side].push_back(run->seconds);
    }
    if (failed)
      break;
    first = (first + 1) % contenders.size();
  }
  state.SetLabel("against " + contenders[1].name +
                 (contenders.size() > 2 ? ", floor " + contenders[2].name : ""));
  for (std::size_t side = 1; side < contenders.size(); ++side) {
    state.counters[std::string(sides[side]) + "_s"] =
        benchmark::Counter(seconds[side], benchmark::Counter::kAvgIterations);
  }
  for (std::size_t side = 0; side < contenders.size(); ++side) {
    const std::string prefix = side == 0 ? "" : std::string(sides[side]) + "_";
    state.counters[prefix + "maxrss_MiB"] = static_cast<double>(maxrss[side]) / 1024.0;
    state.counters[std::string(sides[side]) + "_cpu_s"] =
        benchmark::Counter(cpuSeconds[side], benchmark::Counter::kAvgIterations);
  }
  for (std::size_t side = 0; side < contenders.size() && !failed; ++side) {
    if (pool[side].empty())
      continue;
    for (const auto& [suffix, fraction] :
         {std::pair{"_p10_s", 0.1}, std::pair{"_p50_s", 0.5}, std::pair{"_p90_s", 0.9}})
      state.counters[sides[side] + std::string(suffix)] = percentile(pool[side], fraction);
  }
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
// out the scheduler on small posts, few on large ones. TESSARY_BENCH_QUICK=1 halves them.
int iterationsFor(std::size_t count, std::size_t bytes) {
  int iterations = 30;
  if (bytes >= 256 * MiB || count >= 5000)
    iterations = 2;
  else if (bytes >= 32 * MiB || count >= 1000)
    iterations = 3;
  else if (count >= 100)
    iterations = 10;
  static const bool quick = [] {
    const char* value = std::getenv("TESSARY_BENCH_QUICK");
    return value != nullptr && std::string(value) == "1";
  }();
  return quick ? std::max(1, iterations / 2) : iterations;
}

using Make = Contender (*)(const FileSet&, Place);

void registerAgainst(const std::string& name, int iterations, std::size_t count, std::size_t size,
                     std::function<std::vector<Contender>()> contenders) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& state) {
                                 std::vector<Contender> sides;
                                 try {
                                   sides = contenders();
                                 } catch (const std::exception& error) {
                                   state.SkipWithError(error.what());
                                   return;
                                 }
                                 benchAgainst(state, name, sides, count, count * size);
                               })
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("pooled", lastRepetition);
}

// A post of `count` files of `size` bytes by tessary-share with $TMPDIR in `place`, against
// `alternative` and, unless it is null, `floor`, posting or copying the same files. The files are
// made when the benchmark first runs, in `source`. A point of a growth series only needs its
// median, and runs a third as often as a row of the table.
void registerPost(const std::string& name, std::size_t count, std::size_t size, Place place,
                  Make alternative, Make floor, Place source = Place::disk,
                  bool growthOnly = false) {
  const int iterations = iterationsFor(count, count * size);
  registerAgainst(name, growthOnly ? std::max(1, iterations / 3) : iterations, count, size, [=] {
    const FileSet& set = files(count, size, source);
    std::vector<Contender> contenders = {tessaryShareCommand(set, place), alternative(set, place)};
    if (floor != nullptr)
      contenders.push_back(floor(set, place));
    return contenders;
  });
}

void registerAll() {
  registerAgainst("startup", 20, 0, 0, [] {
    std::vector<Contender> contenders = {startupOnly(), spawnTrue()};
#ifdef TESSARY_SHARE_SHARED_RUNTIME_PROGRAM
    // The third side: the same program with libstdc++ and libgcc as shared libraries.
    contenders.push_back(
        startupOnly("tessary-share, shared C++ runtime",
                    program("TESSARY_SHARE_SHARED_RUNTIME", TESSARY_SHARE_SHARED_RUNTIME_PROGRAM)));
#endif
    return contenders;
  });
  registerPost("post_1_pdf", 1, 12 * KiB, Place::disk, shellScript, floorPost);
  registerPost("post_2000x64KiB", 2000, 64 * KiB, Place::disk, cp, floorCopy);
  registerPost("post_2000x64KiB_tmpfs", 2000, 64 * KiB, Place::tmpfs, cp, floorCopy);
  registerPost("post_1x1GiB_tmpfs_to_disk", 1, GiB, Place::disk, cp, floorCopy, Place::tmpfs);

  // How a post grows with the number of files, and with their size. The smallest count and the
  // two largest are rows of the table too, with their floor: for ten files what a whole post
  // costs at the least (its fixed work outweighs the copies), for the many the copies.
  for (const std::size_t count : {10, 100, 1000, 10000, 100000}) {
    const bool row = count == 10 || count >= 10000;
    const Make floor = count == 10 ? floorPost : floorCopy;
    registerPost("count/" + std::to_string(count) + "x4KiB", count, 4 * KiB, Place::disk, cp,
                 row ? floor : nullptr, Place::disk, !row);
  }
  for (const std::size_t size : {4 * KiB, 64 * KiB, MiB, 16 * MiB, 64 * MiB})
    registerPost("size/16x" + sizeName(size), 16, size, Place::disk, cp, nullptr, Place::disk,
                 true);

  // The small posts again on an ext4 with a journal, where a synchronized write costs what it
  // costs on most desktops: the files, $TMPDIR and the home with its log are all there.
  if (journaledParent() != nullptr) {
    registerAgainst("startup_journaled", 20, 0, 0, [] {
      return std::vector<Contender>{startupOnly("tessary-share", tessaryShare(), Place::journaled),
                                    spawnTrue(Place::journaled)};
    });
    registerPost("post_1_pdf_journaled", 1, 12 * KiB, Place::journaled, shellScript, floorPost,
                 Place::journaled);
    registerPost("post_10x4KiB_journaled", 10, 4 * KiB, Place::journaled, cp, floorPost,
                 Place::journaled);
  }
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
  if (tmpfsMade != nullptr)
    removeAll(*tmpfsMade);
  if (journaledMade != nullptr)
    removeAll(journaledMade->root);
  return 0;
}
