#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/PosixEnv.h"
#include "platform/PosixFileCopy.h"

namespace platform {
namespace filecopy {

bool meansUnsupported(int errnum) {
  switch (errnum) {
    case EXDEV:       // the two files lie on different file systems
    case EOPNOTSUPP:  // the file system cannot do it
    case EINVAL:      // not for this kind of file, or not with these flags
    case ENOSYS:      // the kernel is too old
    case ENOTTY:      // FICLONE on a file system that does not know the ioctl
    case EBADF:       // FICLONE on some file systems when one side is a special file
      return true;
    default:
      return false;
  }
}

StepResult cloneFile(int from, int to) {
  while (true) {
    if (::ioctl(to, FICLONE, from) == 0)
      return {Outcome::copied};
    const int error = errno;
    if (error == EINTR)
      continue;
    return {meansUnsupported(error) ? Outcome::unsupported : Outcome::failed, error};
  }
}

StepResult copyFileRange(int from, int to) {
  // The kernel cuts each request down to what it can do at once; a large one saves system calls.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  bool copiedAny = false;
  while (true) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
    if (copied > 0) {
      copiedAny = true;
      continue;
    }
    if (copied == 0)
      return {copiedAny ? Outcome::copied : Outcome::unsupported};
    const int error = errno;
    if (error == EINTR)
      continue;
    return {meansUnsupported(error) ? Outcome::unsupported : Outcome::failed, error};
  }
}

StepResult copyReadWrite(int from, int to) {
  constexpr std::size_t kBufferSize = std::size_t{1} << 18;
  const auto buffer = std::make_unique<char[]>(kBufferSize);
  ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
  while (true) {
    const ssize_t got = ::read(from, buffer.get(), kBufferSize);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return {Outcome::failed, errno};
    if (got == 0)
      return {Outcome::copied};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0)
        return {Outcome::failed, errno};
      if (put == 0)
        return {Outcome::failed, EIO};
      done += put;
    }
  }
}

StepResult copyContents(int from, int to) {
  StepResult result = cloneFile(from, to);
  if (result.outcome != Outcome::unsupported)
    return result;
  result = copyFileRange(from, to);
  if (result.outcome != Outcome::unsupported)
    return result;
  return copyReadWrite(from, to);
}

}  // namespace filecopy

namespace {

std::string quoted(const Path& path) {
  // Appended piece by piece: g++ 12 at -O3 warns wrongly (-Wrestrict) about "\"" + text.
  std::string text(1, '"');
  text += path.native();
  text += '"';
  return text;
}

Error errorFor(int errnum, std::string_view what, const Path& path) {
  return Error::posix(errnum, std::string(what) + " " + quoted(path));
}

// Why a file could not be used: an errno and, where the system has no words for it, our own.
struct Failure {
  int errnum = 0;
  std::string reason;  // empty: the system's text for `errnum`
};

Error errorFor(const Failure& failure, std::string context) {
  if (failure.reason.empty())
    return Error::posix(failure.errnum, context);
  return Error{std::string(kPosixErrorDomain), failure.errnum,
               std::move(context) + ": " + failure.reason};
}

// Only regular files are read, written or copied: a directory has an errno of its own, anything
// else is refused with EINVAL and a reason that says what it is.
std::optional<Failure> notRegular(mode_t mode) {
  if (S_ISREG(mode))
    return std::nullopt;
  if (S_ISDIR(mode))
    return Failure{EISDIR, {}};
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return Failure{EINVAL, std::string("Not a regular file (") + kind + ")"};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Answers the errno of close(2), or 0. Some file systems (NFS) report failed writes only here.
  int close() {
    if (fd_ < 0)
      return 0;
    const int result = ::close(release());
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens `path` for `flags` without ever waiting: O_NONBLOCK keeps a FIFO without a partner or a
// device from blocking the open, and the file is kept only when it is a regular one, which then
// gets its blocking mode back. `info` receives the file's status.
FileDescriptor openRegular(const Path& path, int flags, mode_t mode, struct stat& info,
                           Failure& failure) {
  FileDescriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    failure = Failure{errno, {}};
    // A FIFO opened for writing without a reader fails with ENXIO, which says nothing useful.
    if (failure.errnum == ENXIO && ::stat(path.c_str(), &info) == 0) {
      if (auto why = notRegular(info.st_mode))
        failure = *why;
    }
    return FileDescriptor();
  }
  if (::fstat(fd.get(), &info) != 0) {
    failure = Failure{errno, {}};
    return FileDescriptor();
  }
  if (auto why = notRegular(info.st_mode)) {
    failure = *why;
    return FileDescriptor();
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    failure = Failure{errno, {}};
    return FileDescriptor();
  }
  return fd;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(FileDescriptor fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~PosixWritableFile() override { close(); }

  std::optional<Error> append(std::string_view data) override {
    // One append at a time: a short write is continued, and a failed one taken back, before
    // another thread appends. close() takes the same lock, so that no append can write into a
    // file that reuses the descriptor's number.
    std::lock_guard one(appendLock_);
    if (fd_.get() < 0)
      return errorFor(EBADF, "cannot append to closed file", path_);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t put = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR)
        continue;
      const int error = put < 0 ? errno : EIO;
      takeBack(done);
      return errorFor(error, "cannot append to", path_);
    }
    return std::nullopt;
  }

  std::optional<Error> sync() override {
    // Syncs, which may take long, run beside appends and each other; close() waits for them.
    std::shared_lock open(descriptorLock_);
    if (fd_.get() < 0)
      return errorFor(EBADF, "cannot sync closed file", path_);
    if (::fdatasync(fd_.get()) != 0)
      return errorFor(errno, "cannot sync", path_);
    return std::nullopt;
  }

  void close() override {
    std::unique_lock noSync(descriptorLock_);
    std::lock_guard noAppend(appendLock_);
    fd_.close();
  }

 private:
  // Removes the last `count` bytes this object appended; with O_APPEND they end at the offset.
  void takeBack(std::size_t count) {
    if (count == 0)
      return;
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end >= static_cast<off_t>(count)) {
      // Nothing more can be done when this fails too; the caller hears of the first error.
      [[maybe_unused]] const int ignored = ::ftruncate(fd_.get(), end - static_cast<off_t>(count));
    }
  }

  std::shared_mutex descriptorLock_;  // shared by the syncs, taken whole by close()
  std::mutex appendLock_;             // taken by each append and by close()
  FileDescriptor fd_;
  Path path_;
};

}  // namespace

Path PosixEnv::temporaryDirectory() {
  if (auto dir = environmentVariable("TMPDIR"); dir && !dir->empty())
    return *dir;
  return "/tmp";
}

Expected<Path> PosixEnv::makeItemReplacementDirectory() {
  const Path parent = temporaryDirectory();
  std::string pattern = (parent / "TemporaryItems.XXXXXX").string();
  // mkdtemp makes the directory with mode 0700 and a name nobody else can have chosen.
  if (::mkdtemp(pattern.data()) == nullptr)
    return errorFor(errno, "cannot create a temporary directory in", parent);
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
  std::string context = "cannot copy " + quoted(from) + " to " + quoted(to);
  struct stat info {};
  Failure failure;
  FileDescriptor source = openRegular(from, O_RDONLY, 0, info, failure);
  if (source.get() < 0)
    return errorFor(failure, std::move(context));
  // O_EXCL: an existing file, or a symbolic link planted at `to`, is never written through.
  FileDescriptor target(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, info.st_mode & 0777));
  if (target.get() < 0)
    return Error::posix(errno, context);
  const filecopy::StepResult result = filecopy::copyContents(source.get(), target.get());
  const int closeError = target.close();
  if (result.outcome == filecopy::Outcome::failed)
    return Error::posix(result.error, context);
  if (closeError != 0)
    return Error::posix(closeError, context);
  return std::nullopt;
}

std::optional<Error> PosixEnv::moveItem(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::posix(errno, "cannot move " + quoted(from) + " to " + quoted(to));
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
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, info, failure);
  if (fd.get() < 0)
    return errorFor(failure, "cannot create " + quoted(path));
  if (const int error = fd.close())
    return errorFor(error, "cannot create", path);
  return std::nullopt;
}

Expected<std::string> PosixEnv::readFile(const Path& path) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_RDONLY, 0, info, failure);
  if (fd.get() < 0)
    return errorFor(failure, "cannot read " + quoted(path));
  // The size is only a hint: the file may grow while it is read, and procfs files claim 0.
  constexpr std::size_t kMinimumRoom = 1 << 16;
  std::string content(static_cast<std::size_t>(info.st_size) + kMinimumRoom, '\0');
  std::size_t length = 0;
  while (true) {
    if (content.size() - length < kMinimumRoom)
      content.resize(2 * content.size());
    const ssize_t got = ::read(fd.get(), content.data() + length, content.size() - length);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errorFor(errno, "cannot read", path);
    if (got == 0)
      break;
    length += static_cast<std::size_t>(got);
  }
  content.resize(length);
  return content;
}

std::optional<Error> PosixEnv::writeFile(const Path& path, std::string_view bytes) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, info, failure);
  if (fd.get() < 0)
    return errorFor(failure, "cannot write " + quoted(path));
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return errorFor(put < 0 ? errno : EIO, "cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (const int error = fd.close())
    return errorFor(error, "cannot write", path);
  return std::nullopt;
}

Expected<std::unique_ptr<WritableFile>> PosixEnv::openForAppending(const Path& path) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_WRONLY | O_APPEND, 0, info, failure);
  if (fd.get() < 0)
    return errorFor(failure, "cannot open " + quoted(path) + " for appending");
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(fd), path));
}

std::optional<Error> PosixEnv::createPrivateDirectory(const Path& path) {
  // Component by component, so that each folder this makes gets 0700 (std::filesystem would
  // give what the umask leaves of 0777).
  Path prefix;
  for (const Path& component : path) {
    prefix /= component;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST)
      continue;
    return errorFor(errno, "cannot create directory", prefix);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errorFor(errno, "cannot create directory", path);
  if (!S_ISDIR(info.st_mode))
    return errorFor(ENOTDIR, "cannot create directory", path);
  return std::nullopt;
}

Expected<std::unique_ptr<WritableFile>> PosixEnv::createPrivateFileForAppending(const Path& path) {
  // O_EXCL refuses anything already there, a symbolic link included, whatever it points to.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  FileDescriptor fd(::open(path.c_str(), kFlags, 0600));
  if (fd.get() < 0)
    return errorFor(errno, "cannot create", path);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(fd), path));
}

}  // namespace platform
