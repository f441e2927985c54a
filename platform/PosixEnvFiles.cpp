#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Mutex.h"
#include "platform/PosixEnv.h"
#include "platform/PosixFileCopy.h"
#include "platform/WriteAll.h"

namespace tessary::platform {

namespace {
thread_local CopyProgress* currentCopyProgress = nullptr;
}  // namespace

CopyProgressScope::CopyProgressScope(CopyProgress* progress) : previous_(currentCopyProgress) {
  currentCopyProgress = progress;
}

CopyProgressScope::~CopyProgressScope() {
  currentCopyProgress = previous_;
}

CopyProgress* CopyProgressScope::current() {
  return currentCopyProgress;
}

namespace filecopy {
namespace {

// The most one kernel request copies: small enough that a progress bar reading ten times a
// second moves smoothly, large enough that the requests cost nothing beside the copying.
constexpr off_t kPiece = off_t{8} << 20;

// Below this, reserving the blocks beforehand costs as much as it saves.
constexpr off_t kPreallocateFrom = off_t{1} << 20;

void report(CopyProgress* progress, std::size_t bytes) {
  if (progress != nullptr)
    progress->copied(bytes);
}

std::size_t pieceUpTo(off_t at, off_t end) {
  return static_cast<std::size_t>(std::min(kPiece, end - at));
}

// The loop the two kernel ways share: `step` copies up to `length` bytes from `offset` and
// answers as the system call does.
template <class Step>
StepResult copyInKernel(off_t& at, off_t end, CopyProgress* progress, Step step) {
  bool copiedAny = false;
  while (at < end) {
    const ssize_t copied = step(at, pieceUpTo(at, end));
    if (copied > 0) {
      at += copied;
      copiedAny = true;
      report(progress, static_cast<std::size_t>(copied));
      continue;
    }
    if (copied == 0)
      return {copiedAny ? Outcome::copied : Outcome::unsupported};
    const int error = errno;
    if (error == EINTR)
      continue;
    return {meansUnsupported(error) ? Outcome::unsupported : Outcome::failed, error};
  }
  return {Outcome::copied};
}

// Reserves the blocks of a region before it is written, beyond the end of the file for now. A
// file system that allocates as it writes back (ext4) then does not have to reserve and account
// for each page on its own, which is a tenth of the time of a large copy. Only a hint: a file
// system that cannot do it writes as usual, and one that is full says so at the first write.
void preallocate(int fd, off_t offset, off_t length) {
  if (length >= kPreallocateFrom)
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
}

// Whether fewer 512-byte blocks are allocated to the file than its size needs.
bool mayHaveHoles(const struct stat& file) {
  return file.st_blocks < file.st_size / 512;
}

// The file system whose files FICLONE last refused to clone. Most file systems (ext4, tmpfs)
// cannot clone at all, and a post copies thousands of files from the same one: asking once is
// enough. Skipping the clone by mistake (the next source's destination could clone) costs
// nothing that matters: where a file system can share blocks, copy_file_range shares them too.
std::atomic<dev_t> cloneRefusedFrom{static_cast<dev_t>(-1)};

enum class Way { copyFileRange, sendFile, readWrite };

// One range by the cheapest way that works, remembering in `way` the ways that did not, so that
// the next range of the same pair of files does not try them again.
StepResult copyRange(int from, int to, off_t& at, off_t end, Way& way, CopyProgress* progress) {
  while (true) {
    StepResult result{Outcome::unsupported};
    switch (way) {
      case Way::copyFileRange:
        result = copyFileRange(from, to, at, end, progress);
        break;
      case Way::sendFile:
        result = sendFile(from, to, at, end, progress);
        break;
      case Way::readWrite:
        return copyReadWrite(from, to, at, end, progress);
    }
    if (result.outcome != Outcome::unsupported)
      return result;
    way = static_cast<Way>(static_cast<int>(way) + 1);
  }
}

}  // namespace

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

StepResult copyFileRange(int from, int to, off_t& at, off_t end, CopyProgress* progress) {
  return copyInKernel(at, end, progress, [&](off_t offset, std::size_t length) {
    loff_t in = offset, out = offset;
    return ::copy_file_range(from, &in, to, &out, length, 0);
  });
}

StepResult sendFile(int from, int to, off_t& at, off_t end, CopyProgress* progress) {
  // sendfile writes at the destination's offset; the source's is given with each call.
  if (::lseek(to, at, SEEK_SET) < 0)
    return {Outcome::failed, errno};
  return copyInKernel(at, end, progress, [&](off_t offset, std::size_t length) {
    off_t in = offset;
    return ::sendfile(to, from, &in, length);
  });
}

StepResult copyReadWrite(int from, int to, off_t& at, off_t end, CopyProgress* progress) {
  constexpr std::size_t kBufferSize = std::size_t{1} << 18;
  const auto buffer = std::make_unique<char[]>(kBufferSize);
  ::posix_fadvise(from, at, 0, POSIX_FADV_SEQUENTIAL);
  if (::lseek(to, at, SEEK_SET) < 0)
    return {Outcome::failed, errno};
  while (at < end) {
    const std::size_t wanted = std::min(kBufferSize, static_cast<std::size_t>(end - at));
    const ssize_t got = ::pread(from, buffer.get(), wanted, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return {Outcome::failed, errno};
    if (got == 0)
      break;
    const WriteResult put =
        writeFully(to, std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    at += static_cast<off_t>(put.written);
    report(progress, put.written);
    if (put.error != 0)
      return {Outcome::failed, put.error};
  }
  return {Outcome::copied};
}

StepResult copyContents(int from, int to, const struct stat& source, CopyProgress* progress) {
  const off_t size = source.st_size;
  off_t at = 0;
  if (size == 0)
    return copyReadWrite(from, to, at, kToTheEnd, progress);

  StepResult result{Outcome::unsupported};
  if (source.st_dev != cloneRefusedFrom.load(std::memory_order_relaxed)) {
    result = cloneFile(from, to);
    if (result.outcome == Outcome::copied)
      report(progress, static_cast<std::size_t>(size));
    if (result.outcome != Outcome::unsupported)
      return result;
    cloneRefusedFrom.store(source.st_dev, std::memory_order_relaxed);
  }

  // Only the data regions are copied. The kernel ways fill holes with zeros, so a sparse disk
  // image would otherwise take its full size on disk, and the time to write it. A file with as
  // many blocks as bytes has no holes worth looking for: that saves two calls per file, which
  // are a few per cent of the copy of a small one.
  Way way = Way::copyFileRange;
  if (!mayHaveHoles(source)) {
    preallocate(to, 0, size);
    return copyRange(from, to, at, size, way, progress);
  }
  while (at < size) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
      break;  // nothing but a hole up to the end
    off_t hole = data < 0 ? size : ::lseek(from, data, SEEK_HOLE);
    if (data < 0) {
      data = at;  // a file system that cannot tell: everything is data
    } else if (hole < 0 || hole > size) {
      hole = size;
    }
    // A hole counts as copied: a progress bar over the sources' sizes must reach its end.
    report(progress, static_cast<std::size_t>(data - at));
    at = data;
    preallocate(to, data, hole - data);
    result = copyRange(from, to, at, hole, way, progress);
    if (result.outcome == Outcome::failed)
      return result;
    if (at < hole)
      return {Outcome::copied};  // the source ended early; the check afterwards decides
  }
  // A hole at the end has no data to mark it: the size alone makes it.
  if (at < size) {
    if (::ftruncate(to, size) != 0)
      return {Outcome::failed, errno};
    report(progress, static_cast<std::size_t>(size - at));
  }
  return {Outcome::copied};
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

// Opens `path` for `flags` without ever waiting: O_NONBLOCK keeps a FIFO without a partner or a
// device from blocking the open, and the file is kept only when it is a regular one. `info`
// receives the file's status. The descriptor stays in non-blocking mode.
FileDescriptor openNonBlocking(const Path& path, int flags, mode_t mode, struct stat& info,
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
  return fd;
}

// As openNonBlocking, and the regular file then gets its blocking mode back.
FileDescriptor openRegular(const Path& path, int flags, mode_t mode, struct stat& info,
                           Failure& failure) {
  FileDescriptor fd = openNonBlocking(path, flags, mode, info, failure);
  if (!fd.isOpen())
    return fd;
  // The status flags F_SETFL sets are those of `flags` that it can change (O_APPEND here; the
  // access mode and the creation flags are not status flags): no F_GETFL needed to keep them.
  if (::fcntl(fd.get(), F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0) {
    failure = Failure{errno, {}};
    return FileDescriptor();
  }
  return fd;
}

// The main application opens and, to tidy up, rewrites or removes the files stored for it, as
// the same user: a copy of a source its owner may not read (mode 0004, shared through "other")
// must not keep that mode.
mode_t ownerCanUse(mode_t mode) {
  return mode | S_IRUSR | S_IWUSR;
}

// The umask may still have taken the owner's bits away; fchmod is not subject to it. Answers an
// errno, or 0.
int letOwnerUse(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return errno;
  if ((info.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR))
    return 0;
  return ::fchmod(fd, ownerCanUse(info.st_mode & 07777)) == 0 ? 0 : errno;
}

// Whether the file copied from `path`, whose status was `before` when it was opened, was changed
// while it was read: then what was read may be half the old file and half the new one. A write
// in place changes the modification time, a truncation or an append the size too; a file saved
// by renaming a new one over it leaves `path` naming another file. One look at `path` answers
// all three: while it names the same file (device and inode), its status is that file's.
std::optional<Failure> changedSince(const struct stat& before, const Path& path) {
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino)
    return Failure{EAGAIN, "The source was replaced or removed while it was being copied"};
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return Failure{EAGAIN, "The source changed while it was being copied"};
  return std::nullopt;
}

// Whether this process may open the file at `path`, whose status is `info`, for reading: 0, or
// the errno the open would fail with. The owner's read bit settles it for the file's owner (its
// ACL, if any, gives the owner exactly those bits); for anyone else the system weighs the groups
// and the ACL, with the effective IDs and capabilities, as open(2) does.
int readAccess(const Path& path, const struct stat& info) {
  static const uid_t self = ::geteuid();
  if (info.st_uid == self && (info.st_mode & S_IRUSR) != 0)
    return 0;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(FileDescriptor fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~PosixWritableFile() override { close(); }

  std::optional<Error> append(std::string_view data) override {
    // One append at a time: a short write is continued, and a failed one taken back, before
    // another thread appends. close() takes the same lock, so that no append can write into a
    // file that reuses the descriptor's number.
    MutexLock one(appendLock_);
    if (fd_.get() < 0)
      return errorFor(EBADF, "cannot append to closed file", path_);
    const WriteResult put = writeFully(fd_.get(), data);
    if (put.error != 0) {
      takeBack(put.written);
      return errorFor(put.error, "cannot append to", path_);
    }
    return std::nullopt;
  }

  std::optional<Error> sync() override {
    // Syncs, which may take long, run beside appends and each other; close() waits for them.
    SharedLock open(descriptorLock_);
    if (fd_.get() < 0)
      return errorFor(EBADF, "cannot sync closed file", path_);
    if (::fdatasync(fd_.get()) != 0)
      return errorFor(errno, "cannot sync", path_);
    return std::nullopt;
  }

  void close() override {
    ExclusiveLock noSync(descriptorLock_);
    MutexLock noAppend(appendLock_);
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

  // The descriptor is read under either lock and changed only by close(), which holds both: a
  // rule the analysis cannot state, so `fd_` carries no annotation of its own.
  SharedMutex descriptorLock_;                        // shared by the syncs, taken whole by close()
  Mutex appendLock_ ACQUIRED_AFTER(descriptorLock_);  // taken by each append and by close()
  FileDescriptor fd_;
  Path path_;
};

}  // namespace

Path PosixEnv::temporaryDirectory() {
  if (auto dir = environmentVariable("TMPDIR"); dir && !dir->empty())
    return *dir;
  return "/tmp";
}

namespace {

constexpr std::string_view kItemReplacementPrefix = "TemporaryItems.";

// How long an item-replacement directory stays empty before it counts as left behind. A post
// fills its own within microseconds of making it.
constexpr std::chrono::minutes kLeftBehindAfter{1};

// Whether `name` is one mkdtemp made from "TemporaryItems.XXXXXX".
bool isItemReplacementName(std::string_view name) {
  if (name.size() != kItemReplacementPrefix.size() + 6 || !name.starts_with(kItemReplacementPrefix))
    return false;
  return std::all_of(name.begin() + kItemReplacementPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

void removeLeftItemReplacementDirectories(const Path& parent, uid_t owner,
                                          std::chrono::system_clock::time_point unchangedSince) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(parent.c_str()), &::closedir);
  if (!listing)
    return;
  const int folder = ::dirfd(listing.get());
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!isItemReplacementName(entry->d_name))
      continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == owner && modificationTime(info) < unchangedSince)
      left.emplace_back(entry->d_name);
  }
  for (const std::string& name : left) {
    // rmdir alone: a directory with anything inside (a package not yet taken) stays, ENOTEMPTY.
    [[maybe_unused]] const int ignored = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

Expected<Path> PosixEnv::makeItemReplacementDirectory() {
  const Path parent = temporaryDirectory();
  removeLeftItemReplacementDirectories(parent, ::geteuid(),
                                       std::chrono::system_clock::now() - kLeftBehindAfter);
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
  struct stat before {};
  Failure failure;
  // The source stays non-blocking: Linux reads a regular file the same either way, and every
  // way of copying it ignores the flag.
  FileDescriptor source = openNonBlocking(from, O_RDONLY, 0, before, failure);
  if (!source.isOpen())
    return errorFor(failure, std::move(context));
  // O_EXCL: an existing file, or a symbolic link planted at `to`, is never written through.
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                               ownerCanUse(before.st_mode & 0777)));
  if (!target.isOpen())
    return Error::posix(errno, context);
  if (auto error = letOwnerUse(target.get()))
    return Error::posix(error, context);
  const filecopy::StepResult result =
      filecopy::copyContents(source.get(), target.get(), before, CopyProgressScope::current());
  const int closeError = target.close();
  if (result.outcome == filecopy::Outcome::failed)
    return Error::posix(result.error, context);
  if (closeError != 0)
    return Error::posix(closeError, context);
  if (auto changed = changedSince(before, from))
    return errorFor(*changed, std::move(context));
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
  if (!fd.isOpen())
    return errorFor(failure, "cannot create " + quoted(path));
  if (const int error = fd.close())
    return errorFor(error, "cannot create", path);
  return std::nullopt;
}

Expected<std::string> PosixEnv::readFile(const Path& path) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_RDONLY, 0, info, failure);
  if (!fd.isOpen())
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
  if (!fd.isOpen())
    return errorFor(failure, "cannot write " + quoted(path));
  if (const WriteResult put = writeFully(fd.get(), bytes); put.error != 0)
    return errorFor(put.error, "cannot write", path);
  if (const int error = fd.close())
    return errorFor(error, "cannot write", path);
  return std::nullopt;
}

Expected<std::unique_ptr<WritableFile>> PosixEnv::openForAppending(const Path& path) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_WRONLY | O_APPEND, 0, info, failure);
  if (!fd.isOpen())
    return errorFor(failure, "cannot open " + quoted(path) + " for appending");
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(fd), path));
}

Expected<FileDescriptor> PosixEnv::openRegularFile(const Path& path) {
  struct stat info {};
  Failure failure;
  FileDescriptor fd = openRegular(path, O_RDONLY, 0, info, failure);
  if (!fd.isOpen())
    return errorFor(failure, "cannot open " + quoted(path));
  return fd;
}

Expected<std::uintmax_t> PosixEnv::checkRegularFile(const Path& path) {
  // Nothing is opened: a look at the file and at its permissions gives the open's own answer
  // without the open and the close, and cannot wait on a FIFO or a device.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errorFor(errno, "cannot open", path);
  if (auto why = notRegular(info.st_mode))
    return errorFor(*why, "cannot open " + quoted(path));
  if (const int error = readAccess(path, info))
    return errorFor(error, "cannot open", path);
  return static_cast<std::uintmax_t>(info.st_size);
}

Expected<Env::DescriptorInfo> PosixEnv::inspectDescriptor(int fd) {
  const std::string context = "descriptor " + std::to_string(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1)
    return Error::posix(errno, context);
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return Error::posix(errno, context);
  DescriptorInfo described;
  described.fileFormat = info.st_mode & S_IFMT;
  described.pathOnly = (flags & O_PATH) != 0;
  described.readable = !described.pathOnly && (flags & O_ACCMODE) != O_WRONLY;
  described.size = static_cast<std::uintmax_t>(info.st_size);
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target)
    described.path.assign(target, static_cast<std::size_t>(length));
  return described;
}

Env::FileType PosixEnv::fileType(const Path& path, bool followLinks) {
  struct stat info {};
  if ((followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
    return FileType::none;
  if (S_ISREG(info.st_mode))
    return FileType::regular;
  if (S_ISDIR(info.st_mode))
    return FileType::directory;
  if (S_ISLNK(info.st_mode))
    return FileType::symbolicLink;
  return FileType::other;
}

bool PosixEnv::isExecutableFile(const Path& path) {
  return !path.empty() && fileType(path, /*followLinks=*/true) == FileType::regular &&
         ::access(path.c_str(), X_OK) == 0;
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

}  // namespace tessary::platform
