#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/PosixEnv.h"

namespace platform {
namespace {

std::string quoted(const Path& path) {
  return "\"" + path.string() + "\"";
}

Error errorFor(int errnum, std::string_view what, const Path& path) {
  return Error::posix(errnum, std::string(what) + " " + quoted(path));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override { close(); }

  std::optional<Error> append(std::string_view data) override {
    const int fd = fd_;
    if (fd < 0)
      return errorFor(EBADF, "cannot append to closed file", path_);
    while (true) {
      const ssize_t written = ::write(fd, data.data(), data.size());
      if (written < 0 && errno == EINTR)
        continue;
      if (written < 0)
        return errorFor(errno, "cannot append to", path_);
      if (static_cast<std::size_t>(written) != data.size()) {
        return errorFor(ENOSPC, "short write to", path_);
      }
      return std::nullopt;
    }
  }

  std::optional<Error> sync() override {
    const int fd = fd_;
    if (fd < 0)
      return errorFor(EBADF, "cannot sync closed file", path_);
    if (::fdatasync(fd) != 0)
      return errorFor(errno, "cannot sync", path_);
    return std::nullopt;
  }

  void close() override {
    const int fd = fd_.exchange(-1);
    if (fd >= 0)
      ::close(fd);
  }

 private:
  std::atomic<int> fd_;
  Path path_;
};

}  // namespace

Path PosixEnv::temporaryDirectory() {
  if (auto dir = environmentVariable("TMPDIR"); dir && !dir->empty())
    return *dir;
  return "/tmp";
}

Expected<Path> PosixEnv::makeItemReplacementDirectory() {
  std::string pattern = (temporaryDirectory() / "TemporaryItems.XXXXXX").string();
  // mkdtemp makes the directory with mode 0700 and a name nobody else can have chosen.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errorFor(errno, "cannot create a temporary directory in", temporaryDirectory());
  }
  return Path(pattern);
}

std::optional<Error> PosixEnv::createDirectory(const Path& path, bool withIntermediates) {
  std::error_code error;
  if (withIntermediates) {
    std::filesystem::create_directories(path, error);
  } else if (!std::filesystem::create_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  if (error)
    return errorFor(error.value(), "cannot create directory", path);
  return std::nullopt;
}

std::optional<Error> PosixEnv::copyFile(const Path& from, const Path& to) {
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0)
    return errorFor(errno, "cannot open", from);
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (target.get() < 0)
    return errorFor(errno, "cannot create", to);
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errorFor(errno, "cannot read", from);
    if (got == 0)
      return std::nullopt;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(target.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0)
        return errorFor(errno, "cannot write", to);
      done += put;
    }
  }
}

std::optional<Error> PosixEnv::moveItem(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return errorFor(errno, "cannot move", from);
  return std::nullopt;
}

std::optional<Error> PosixEnv::removeItem(const Path& path) {
  std::error_code error;
  if (std::filesystem::remove_all(path, error) == 0 && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error)
    return errorFor(error.value(), "cannot remove", path);
  return std::nullopt;
}

std::optional<Error> PosixEnv::createEmptyFile(const Path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    return errorFor(errno, "cannot create", path);
  return std::nullopt;
}

Expected<std::string> PosixEnv::readFile(const Path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return errorFor(errno, "cannot open", path);
  std::string content;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errorFor(errno, "cannot read", path);
    if (got == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<Error> PosixEnv::writeFile(const Path& path, std::string_view bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    return errorFor(errno, "cannot create", path);
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return errorFor(errno, "cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

Expected<std::unique_ptr<WritableFile>> PosixEnv::openForAppending(const Path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return errorFor(errno, "cannot open", path);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd, path));
}

}  // namespace platform
