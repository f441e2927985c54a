#pragma once

// The one seam between the system and the operating system. Everything the extension and the
// logging library need from the machine (files, the process, clocks, the standard streams) goes
// through an Env, so that a test can replace any single call with EnvWrapper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Expected.h"
#include "platform/FileDescriptor.h"

namespace tessary::platform {

using Path = std::filesystem::path;

// A file opened for appending. One object may be used from several threads at once.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Appends `data` with a single write request, so that lines appended by several threads at
  // once never interleave. On failure (a full disk, say) nothing of `data` stays in the file and
  // the error says why.
  [[nodiscard]] virtual std::optional<Error> append(std::string_view data) = 0;

  // Pushes everything appended so far to permanent storage (fdatasync).
  [[nodiscard]] virtual std::optional<Error> sync() = 0;

  // Closes the file. Later calls of append() and sync() fail; a second close() does nothing.
  virtual void close() = 0;
};

// Told of the bytes Env::copyFile writes, while it writes them: a progress bar over a post's
// files reads the sum. Called on the copying thread, once per piece (a few MiB at most, or the
// whole file when it is cloned; a hole skipped counts as copied); one object may serve copies
// on several threads at once.
class CopyProgress {
 public:
  virtual ~CopyProgress() = default;
  // `bytes` more bytes of a source have reached their destination.
  virtual void copied(std::uint64_t bytes) = 0;
};

// The bytes copied by every copy that reports to it. Any thread may read total() at any time.
class ByteCounter final : public CopyProgress {
 public:
  void copied(std::uint64_t bytes) override { total_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
};

// While it lives, the copies that Env::copyFile makes on this thread report to `progress` (none
// when null), through any EnvWrapper in between. Scopes nest; the innermost one counts. The
// progress travels beside the call rather than as an argument so that a wrapper that watches
// copyFile sees every copy, counted or not.
class CopyProgressScope {
 public:
  explicit CopyProgressScope(CopyProgress* progress);
  CopyProgressScope(const CopyProgressScope&) = delete;
  CopyProgressScope& operator=(const CopyProgressScope&) = delete;
  ~CopyProgressScope();

  // Where copies on the calling thread report now, or null.
  static CopyProgress* current();

 private:
  CopyProgress* previous_;
};

// One object loaded into the process: its file's name without the folder, and whether it is the
// main program (whatever name the program was started under).
struct LoadedImage {
  std::string name;
  bool isMainProgram = false;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process's real environment. Lives until the process ends.
  static Env& Default();

  // ---- Files. Every method may be called from any thread. Errors carry the path and the
  // system's reason in their message.

  // $TMPDIR when it is set and not empty, else /tmp.
  virtual Path temporaryDirectory() = 0;

  // A new, empty directory with a unique name inside temporaryDirectory(), mode 0700, made for
  // one use. Fails when none can be made. Its user's earlier ones that have stayed empty for a
  // minute go first (their package was taken); nothing with anything inside is ever removed.
  virtual Expected<Path> makeItemReplacementDirectory() = 0;

  // Creates `path`, and its missing parents when `withIntermediates` is true. With intermediates,
  // a directory that already exists is success; without, it is an error.
  [[nodiscard]] virtual std::optional<Error> createDirectory(const Path& path,
                                                             bool withIntermediates) = 0;

  // Copies the regular file `from` to `to`, which must not exist yet. The source is never
  // changed. The copy has the source's permissions and is always readable and writable by its
  // owner; holes in a sparse source stay holes. A source that changes while it is copied (its
  // size or modification time, or `from` naming another file by the end) fails the copy with
  // EAGAIN. A copy that fails half way leaves what it wrote at `to`. Reports its bytes to
  // CopyProgressScope::current(). The source is opened once, without waiting, and refused as
  // openRegularFile refuses it when it is no regular file; `from` is looked at once more at the
  // end, for the change check. No separate check of the source is needed beforehand.
  [[nodiscard]] virtual std::optional<Error> copyFile(const Path& from, const Path& to) = 0;

  // Renames `from` to `to`, replacing a file at `to`.
  [[nodiscard]] virtual std::optional<Error> moveItem(const Path& from, const Path& to) = 0;

  // Removes the file or the directory tree at `path`.
  [[nodiscard]] virtual std::optional<Error> removeItem(const Path& path) = 0;

  // Creates an empty file at `path`, replacing any file already there.
  [[nodiscard]] virtual std::optional<Error> createEmptyFile(const Path& path) = 0;

  // The whole content of the file at `path`.
  virtual Expected<std::string> readFile(const Path& path) = 0;

  // Writes `bytes` as the whole content of a new or truncated file at `path` (not atomic).
  [[nodiscard]] virtual std::optional<Error> writeFile(const Path& path,
                                                       std::string_view bytes) = 0;

  // Opens an existing file for appending.
  virtual Expected<std::unique_ptr<WritableFile>> openForAppending(const Path& path) = 0;

  // Opens the regular file at `path` (symbolic links followed) for reading, without ever
  // waiting: a FIFO or a device is refused with EINVAL and a reason that names its kind, a
  // directory with EISDIR, instead of being opened.
  virtual Expected<FileDescriptor> openRegularFile(const Path& path) = 0;

  // Whether openRegularFile would open the regular file at `path`, with the errors it would
  // give: its size when it would. Nothing is opened (a stat of the path and, unless the file is
  // the process's own and its owner may read it, an access check with the effective IDs), so
  // this is the one look-up of a file for callers that only need to know. For the process's own
  // file its owner's read bit is the answer, so a security module that would refuse the open is
  // not asked: such a file passes here, and its open fails later.
  virtual Expected<std::uintmax_t> checkRegularFile(const Path& path) = 0;
  // What the open descriptor `fd` of this process is, without reading or changing it (fcntl
  // F_GETFL, fstat, and the path the system shows for it): EBADF when it is not open.
  struct DescriptorInfo {
    // The S_IFMT bits of its file's mode: S_IFREG, S_IFDIR, S_IFSOCK, S_IFIFO...
    unsigned fileFormat = 0;
    // Opened for reading (O_RDONLY or O_RDWR), and not as a mere path (O_PATH).
    bool readable = false;
    bool pathOnly = false;
    std::uintmax_t size = 0;
    // Its file's path as /proc shows it ("/home/a/b.pdf", "/tmp/c (deleted)", "socket:[42]");
    // empty when that cannot be read.
    std::string path;
  };
  virtual Expected<DescriptorInfo> inspectDescriptor(int fd) = 0;
  // What is at `path`, itself when it is a symbolic link (lstat, or stat when `followLinks`):
  // none when nothing is there or it cannot be looked at.
  enum class FileType { none, regular, directory, symbolicLink, other };
  virtual FileType fileType(const Path& path, bool followLinks) = 0;

  // Whether `path` is a regular file that this process may execute (access with X_OK, which
  // follows links): what a program must be before it is started.
  virtual bool isExecutableFile(const Path& path) = 0;

  // Creates `path` and its missing parents, each new one with mode 0700, for folders only the
  // user may look into. Folders that exist keep their modes; `path` existing is success.
  [[nodiscard]] virtual std::optional<Error> createPrivateDirectory(const Path& path) = 0;

  // Creates a new file at `path` with mode 0600 and opens it for appending. Fails when anything
  // is at `path` already: a symbolic link planted there is never followed.
  virtual Expected<std::unique_ptr<WritableFile>> createPrivateFileForAppending(
      const Path& path) = 0;

  // ---- The process. Any thread.

  // The value of the environment variable `name`, or none when it is unset.
  virtual std::optional<std::string> environmentVariable(std::string_view name) = 0;

  // $HOME when it is set and not empty, else the home folder of the user in the password
  // database, else empty.
  virtual Path homeDirectory() = 0;

  // The program's name, without its folder.
  virtual std::string processName() = 0;

  // Seconds on a monotonic clock whose readings are always positive.
  virtual double now() = 0;

  // The wall-clock time.
  virtual std::chrono::system_clock::time_point currentDate() = 0;

  // The calling thread's stack, innermost frame first, one line per frame in the columns
  //   <frame number> <image name> <address> <symbol> + <offset>
  // with demangled symbols. Frame 0 is the caller of callStackSymbols().
  virtual std::vector<std::string> callStackSymbols() = 0;

  // The loaded object (the program itself or a shared library) whose mapping holds `address`;
  // none when no loaded object holds it.
  virtual std::optional<LoadedImage> imageContaining(const void* address) = 0;

  // Write `text` to standard output or standard error with one write request; failures are
  // ignored.
  virtual void writeToStandardOutput(std::string_view text) = 0;
  virtual void writeToStandardError(std::string_view text) = 0;

  // Everything on standard input up to its end, as bytes. Blocks until then. Main thread.
  virtual Expected<std::string> readStandardInput() = 0;

  // Whether the descriptor `fd` (standard input, output or error) is a terminal.
  virtual bool isTerminal(int fd) = 0;
};

// Forwards every call to another Env. Tests derive from it and override just the calls they
// want to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  Path temporaryDirectory() override { return target_.temporaryDirectory(); }
  Expected<Path> makeItemReplacementDirectory() override {
    return target_.makeItemReplacementDirectory();
  }
  std::optional<Error> createDirectory(const Path& path, bool withIntermediates) override {
    return target_.createDirectory(path, withIntermediates);
  }
  std::optional<Error> copyFile(const Path& from, const Path& to) override {
    return target_.copyFile(from, to);
  }
  std::optional<Error> moveItem(const Path& from, const Path& to) override {
    return target_.moveItem(from, to);
  }
  std::optional<Error> removeItem(const Path& path) override { return target_.removeItem(path); }
  std::optional<Error> createEmptyFile(const Path& path) override {
    return target_.createEmptyFile(path);
  }
  Expected<std::string> readFile(const Path& path) override { return target_.readFile(path); }
  std::optional<Error> writeFile(const Path& path, std::string_view bytes) override {
    return target_.writeFile(path, bytes);
  }
  Expected<std::unique_ptr<WritableFile>> openForAppending(const Path& path) override {
    return target_.openForAppending(path);
  }
  Expected<FileDescriptor> openRegularFile(const Path& path) override {
    return target_.openRegularFile(path);
  }
  Expected<std::uintmax_t> checkRegularFile(const Path& path) override {
    return target_.checkRegularFile(path);
  }
  Expected<DescriptorInfo> inspectDescriptor(int fd) override {
    return target_.inspectDescriptor(fd);
  }
  FileType fileType(const Path& path, bool followLinks) override {
    return target_.fileType(path, followLinks);
  }
  bool isExecutableFile(const Path& path) override { return target_.isExecutableFile(path); }
  std::optional<Error> createPrivateDirectory(const Path& path) override {
    return target_.createPrivateDirectory(path);
  }
  Expected<std::unique_ptr<WritableFile>> createPrivateFileForAppending(const Path& path) override {
    return target_.createPrivateFileForAppending(path);
  }
  std::optional<std::string> environmentVariable(std::string_view name) override {
    return target_.environmentVariable(name);
  }
  Path homeDirectory() override { return target_.homeDirectory(); }
  std::string processName() override { return target_.processName(); }
  double now() override { return target_.now(); }
  std::chrono::system_clock::time_point currentDate() override { return target_.currentDate(); }
  std::vector<std::string> callStackSymbols() override { return target_.callStackSymbols(); }
  std::optional<LoadedImage> imageContaining(const void* address) override {
    return target_.imageContaining(address);
  }
  void writeToStandardOutput(std::string_view text) override {
    target_.writeToStandardOutput(text);
  }
  void writeToStandardError(std::string_view text) override { target_.writeToStandardError(text); }
  Expected<std::string> readStandardInput() override { return target_.readStandardInput(); }
  bool isTerminal(int fd) override { return target_.isTerminal(fd); }

 private:
  Env& target_;
};

// `target` with every copy that it makes reporting its bytes to `progress`, on whatever thread
// the copy runs. Both must outlive it.
//
// It is also what lets a post be stopped half way without leaving half a package: it keeps the
// item-replacement directory made through it, and a gate that stop() closes to copies. The
// directory counts as finished once a file is written into it with writeFile (the manifest; its
// copies come through copyFile), and a finished directory is no longer stopped. Any thread.
class CopyReportingEnv final : public EnvWrapper {
 public:
  CopyReportingEnv(Env& target, CopyProgress& progress);
  ~CopyReportingEnv() override;

  // Once the gate is closed a copy is refused with ECANCELED before anything is made, and a
  // copy under way fails with ECANCELED at its next piece and removes what it wrote at `to`
  // before it ends. The piece is refused by an exception from the progress hook, caught here:
  // the target's copyFile must let it pass and free what it holds (PosixEnv's holds descriptors
  // only).
  std::optional<Error> copyFile(const Path& from, const Path& to) override;
  // The first directory made is kept for madeDirectory().
  Expected<Path> makeItemReplacementDirectory() override;
  // A write into the kept directory finishes it, unless the gate is closed: then it is refused
  // with ECANCELED and nothing is written.
  std::optional<Error> writeFile(const Path& path, std::string_view bytes) override;

  // Closes the gate, unless the directory is finished. True when the gate is closed (now or
  // before); false, and nothing changes, when the directory was finished first.
  [[nodiscard]] bool stop();
  // Waits until no copy is under way, or `deadline`: whether none is.
  [[nodiscard]] bool waitForCopies(std::chrono::steady_clock::time_point deadline);
  // The directory made through this Env; none before.
  std::optional<Path> madeDirectory() const;

 private:
  struct Gate;
  CopyProgress& progress_;
  const std::unique_ptr<Gate> gate_;
};

// The XDG base directories, from the environment with the XDG Base Directory defaults. A value
// that is empty or not an absolute path is invalid and ignored. When the default is needed and
// the home folder is not an absolute path either, the answer is the empty path: there is no such
// folder.
Path xdgDataHome(Env& env);               // $XDG_DATA_HOME, else ~/.local/share
Path xdgConfigHome(Env& env);             // $XDG_CONFIG_HOME, else ~/.config
Path xdgStateHome(Env& env);              // $XDG_STATE_HOME, else ~/.local/state
std::vector<Path> xdgDataDirs(Env& env);  // $XDG_DATA_DIRS, else /usr/local/share and /usr/share

// The folder shared by the programs of the application group `identifier`: xdgDataHome/identifier.
// When `create` is true a missing folder is made, with mode 0700, and so are missing parents.
// None when there is no data home, or the folder does not exist and cannot be made.
std::optional<Path> applicationGroupContainer(Env& env, std::string_view identifier,
                                              bool create = true);

}  // namespace tessary::platform
