/*
 * Exercises a POSIX file layer against the real file system: copying with its failures, fallbacks,
 * holes, permissions and changing sources, then reading, appending, opening, checking and making
 * directories. The tests share a fixture that owns a temporary folder below TMPDIR, which
 * therefore has to be set, and table-driven suites run one body over many prepared folders. Small
 * scope objects change a setting of the thread or process (capabilities, file size limit, umask)
 * around the calls that need it and put it back when they go out of scope. Copy progress is
 * observed through a scope as well, both to count bytes and to alter the source in the middle of a
 * copy.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "platform/PosixEnv.h"
#include "platform/PosixFileCopy.h"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A file that cannot be opened gives an empty string and no failure, so a comparison against
// non-empty content is what reveals a missing file.
std::string readBytes(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// ASSERT_TRUE needs a function that returns void and leaves just this helper: the failure is
// recorded, but the calling test goes on.
void writeBytes(const Path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The seed fixes the sequence, so a failing run can be repeated with identical bytes. Each
// generated number contributes its low eight bits, and irregular content makes a shifted, repeated
// or dropped piece visible, which a uniform fill would hide.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

std::string quoted(const Path& path) {
  return "\"" + path.string() + "\"";
}

// Every test gets a folder of its own in the test program's temporary directory. The alarm turns
// an operation that hangs (on a FIFO, say) into a failed test instead of a stuck one.
class FilesTest : public testing::Test {
 protected:
  // mkdtemp writes the name it chose over the X characters of the string it is given, so the
  // pattern has to be a modifiable string and dir can be taken from it only afterwards.
  void SetUp() override {
    std::string pattern = (fs::path(std::getenv("TMPDIR")) / "files.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ::alarm(60);
  }
  void TearDown() override {
    ::alarm(0);
    // The error_code overloads keep a cleanup problem from throwing. The permissions come first,
    // because a test may have left the folder in a state in which its entries cannot be removed.
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }

  PosixEnv env;
  Path dir;
};

// Root reads every file whatever its mode; dropping the two capabilities that allow that, for
// the calling thread only, makes a mode of 000 mean "unreadable" again.
class WithoutFileAccessOverride {
 public:
  // If the current capabilities cannot be read, nothing is changed and active_ stays false, so the
  // destructor has nothing to restore.
  WithoutFileAccessOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0)
      return;
    // Version 3 of the interface spreads the capability bits over two 32-bit words, hence arrays
    // of two. Only a copy is modified; saved_ has to remain what the destructor puts back.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // The quotient picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1, so it clears
    // bit 1 of word 0. The permitted set is left alone, since a capability removed from it could
    // not be raised again by the destructor.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileAccessOverride() {
    if (active_)
      ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // The process id 0 in the header means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// ---- copyFile: failures

struct CopyErrorCase {
  // Becomes the last part of the test's name, so it has to be unique in the suite and made of
  // letters, digits and underscores.
  const char* name;
  // Prepares the folder and answers the source and the destination to copy between.
  std::function<std::pair<Path, Path>(const Path& dir)> prepare;
  int expectedCode;
  const char* expectedReason;  // the end of the message
};

// GoogleTest finds this by the argument's type and uses it when it prints the parameter; otherwise
// it would dump the bytes of the struct.
void PrintTo(const CopyErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class CopyFileErrorTest : public FilesTest, public testing::WithParamInterface<CopyErrorCase> {};

// The case builds its folder first, the state of the destination is recorded, the copy runs with
// reduced rights, and the destination is then compared with the record.
TEST_P(CopyFileErrorTest, FailsWithThePathsAndTheReasonAndLeavesTheDestinationAlone) {
  const CopyErrorCase& c = GetParam();
  const auto [from, to] = c.prepare(dir);
  // symlink_status looks at the link itself, so a link that leads nowhere counts as an existing
  // destination.
  const bool destinationExisted = fs::symlink_status(to).type() != fs::file_type::not_found;
  // For a link to nowhere this is empty. Had the copy followed the link and created its target,
  // the later read would return "new content" and differ from it.
  const std::string destinationBefore = destinationExisted ? readBytes(to) : "";

  std::optional<Error> error;
  {
    // The block ends the reduced rights right after the copy, so the checks below read with the
    // rights the test started with.
    WithoutFileAccessOverride unprivileged;
    error = env.copyFile(from, to);
  }

  // The lines below dereference the error, so the test has to stop here when there is none.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, kPosixErrorDomain);
  EXPECT_EQ(error->code, c.expectedCode);
  EXPECT_EQ(error->message,
            "cannot copy " + quoted(from) + " to " + quoted(to) + ": " + c.expectedReason);
  if (destinationExisted) {
    EXPECT_EQ(readBytes(to), destinationBefore);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << "a failed copy created " << to;
  }
}

// Creates the source but not the destination; a case that wants something at the destination puts
// it at the second path itself.
std::pair<Path, Path> withSource(const Path& dir, std::string_view content) {
  writeBytes(dir / "source.pdf", content);
  return {dir / "source.pdf", dir / "copy.pdf"};
}

// The lambdas run inside the test body, not at registration, because the folder they fill does not
// exist until SetUp has made it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFileErrorTest,
    testing::Values(CopyErrorCase{"MissingSource",
                                  [](const Path& dir) {
                                    return std::pair{dir / "missing.pdf", dir / "copy.pdf"};
                                  },
                                  ENOENT, "No such file or directory"},
                    CopyErrorCase{"UnreadableSource",
                                  [](const Path& dir) {
                                    auto paths = withSource(dir, "secret");
                                    fs::permissions(paths.first, fs::perms::none);
                                    return paths;
                                  },
                                  EACCES, "Permission denied"},
                    CopyErrorCase{"Directory",
                                  [](const Path& dir) {
                                    fs::create_directory(dir / "folder");
                                    return std::pair{dir / "folder", dir / "copy"};
                                  },
                                  EISDIR, "Is a directory"},
                    CopyErrorCase{"FifoWithoutWriter",
                                  [](const Path& dir) {
                                    // Opening a pipe for reading normally waits for a writer, and
                                    // there is none here, so the copy has to recognise the type
                                    // without such a wait. EXPECT is used because ASSERT cannot
                                    // appear in a function that returns a value.
                                    EXPECT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
                                    return std::pair{dir / "pipe", dir / "copy"};
                                  },
                                  EINVAL, "Not a regular file (a FIFO)"},
                    CopyErrorCase{"DeviceFile",
                                  [](const Path& dir) {
                                    // Reading this device ends at once, so a copy that did not
                                    // look at the type would succeed with an empty file.
                                    return std::pair{Path("/dev/null"), dir / "copy"};
                                  },
                                  EINVAL, "Not a regular file (a character device)"},
                    CopyErrorCase{"SymlinkLoop",
                                  [](const Path& dir) {
                                    // The first link may point at a name that does not exist yet;
                                    // the second closes the circle, and resolving either name then
                                    // ends in ELOOP.
                                    fs::create_symlink(dir / "b", dir / "a");
                                    fs::create_symlink(dir / "a", dir / "b");
                                    return std::pair{dir / "a", dir / "copy"};
                                  },
                                  ELOOP, "Too many levels of symbolic links"},
                    CopyErrorCase{"ExistingDestination",
                                  [](const Path& dir) {
                                    auto paths = withSource(dir, "new content");
                                    writeBytes(paths.second, "what was there before");
                                    return paths;
                                  },
                                  EEXIST, "File exists"},
                    CopyErrorCase{"SymlinkPlantedAtDestination",
                                  [](const Path& dir) {
                                    auto paths = withSource(dir, "new content");
                                    // The link's target does not exist, so a copy that followed it
                                    // would create a file under another name than the one asked
                                    // for. The link has to count as an existing file instead.
                                    fs::create_symlink(dir / "elsewhere", paths.second);
                                    return paths;
                                  },
                                  EEXIST, "File exists"},
                    CopyErrorCase{
                        "DestinationFolderMissing",
                        [](const Path& dir) {
                          writeBytes(dir / "source.pdf", "x");
                          // The folder "Files" is deliberately not created. The reason is the same
                          // as for a missing source, so the message has to be read together with
                          // its two paths.
                          return std::pair{dir / "source.pdf", dir / "Files" / "copy.pdf"};
                        },
                        ENOENT, "No such file or directory"}),
    [](const testing::TestParamInfo<CopyErrorCase>& param) { return param.param.name; });

// Lowers the file size limit for the test and lets writes past it fail with EFBIG instead of
// killing the process with SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, so no write can meet the low limit while the
  // signal would still end the process. Both settings apply to the whole process, not just to this
  // thread.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which is what lets the destructor restore it.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // Runs in the reverse order: the limit goes back up before the signal gets its old handling
  // again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

// A copy that fails half way leaves its partial destination in place, and what is there has to be
// an exact beginning of the source.
TEST_F(FilesTest, CopyThatRunsOutOfRoomHalfWayReportsItAndKeepsWhatItWrote) {
  const std::string content = randomBytes(1 << 20, 7);
  writeBytes(dir / "big.pdf", content);
  std::optional<Error> error;
  {
    // The source is written before this, as its 1,048,576 bytes would not fit under the limit of
    // 65,536 either.
    FileSizeLimit limit(64 * 1024);
    error = env.copyFile(dir / "big.pdf", dir / "copy.pdf");
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, EFBIG);
  EXPECT_EQ(error->message, "cannot copy " + quoted(dir / "big.pdf") + " to " +
                                quoted(dir / "copy.pdf") + ": File too large");
  const std::string written = readBytes(dir / "copy.pdf");
  // An upper bound rather than an exact size: how much was written before the failure depends on
  // the size of the pieces.
  EXPECT_LE(written.size(), 64u * 1024);
  EXPECT_EQ(written, content.substr(0, written.size()));
  EXPECT_EQ(readBytes(dir / "big.pdf"), content);
}

// An append is all or nothing: when a record fits only in part, the part already written has to be
// taken back, and the same open file has to accept the next record.
TEST_F(FilesTest, AppendThatRunsOutOfRoomLeavesNothingOfTheRecord) {
  writeBytes(dir / "log.txt", "first line\n");
  auto file = env.openForAppending(dir / "log.txt");
  ASSERT_TRUE(file) << file.error().message;
  std::optional<Error> error;
  {
    // "first line\n" is 11 bytes, so 50 of the record's 101 bytes fit. The write therefore fails
    // in the middle of the record and not before it, which is the case that needs undoing.
    FileSizeLimit limit(11 + 50);
    error = (*file)->append(std::string(100, 'x') + "\n");
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, EFBIG);
  EXPECT_EQ(readBytes(dir / "log.txt"), "first line\n");
  EXPECT_FALSE((*file)->append("second line\n").has_value());
  EXPECT_EQ(readBytes(dir / "log.txt"), "first line\nsecond line\n");
}

// ---- copyFile and the ways it copies: content

struct ContentCase {
  const char* name;
  // A std::string rather than a C string, because the contents may hold zero bytes.
  std::string content;
  // Writes only the blocks that are not all zero, leaving holes between them.
  bool sparse = false;
};

void PrintTo(const ContentCase& c, std::ostream* out) {
  *out << c.name;
}

class CopyContentTest : public FilesTest, public testing::WithParamInterface<ContentCase> {
 protected:
  // Both branches give a file with the same bytes when read; they differ in how much disk space it
  // takes.
  void makeSource(const Path& path) {
    const ContentCase& c = GetParam();
    if (!c.sparse) {
      writeBytes(path, c.content);
      return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Sets the full size while no data is written yet, so whatever the loop skips stays a hole
    // that reads as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.content.size())), 0);
    constexpr std::size_t kBlock = 4096;
    // The last block may be shorter than 4096 bytes, as substr stops at the end of the content.
    // For the 8 MiB sparse content the loop visits 2048 blocks and writes three: those holding the
    // start, the middle and the end.
    for (std::size_t at = 0; at < c.content.size(); at += kBlock) {
      const std::string_view block = std::string_view(c.content).substr(at, kBlock);
      if (block.find_first_not_of('\0') != std::string_view::npos) {
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(block.size()));
      }
    }
    ::close(fd);
  }
};

// Returns a value, so a failure can only be recorded with EXPECT; the caller then gets a zeroed
// structure. The word struct is needed because the function stat hides the type of that name.
struct stat statusOf(const Path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Copies the source once through copyFile and once through each single way called directly, so
// that a faulty way cannot hide behind another that copyFile happens to prefer.
TEST_P(CopyContentTest, EveryWayProducesTheSameBytes) {
  const std::string& content = GetParam().content;
  const Path source = dir / "source.bin";
  makeSource(source);

  ByteCounter counter;
  {
    // copyFile takes no progress argument; the counter receives its reports through this scope.
    CopyProgressScope counting(&counter);
    ASSERT_FALSE(env.copyFile(source, dir / "copyFile.bin").has_value());
  }
  EXPECT_EQ(readBytes(dir / "copyFile.bin"), content);
  EXPECT_EQ(counter.total(), content.size()) << "holes included";
  if (GetParam().sparse) {
    // st_blocks counts units of 512 bytes, so 8 of them allow the copy one extra 4096-byte block.
    // A filled 8 MiB file would take 16,384.
    EXPECT_LE(statusOf(dir / "copyFile.bin").st_blocks, statusOf(source).st_blocks + 8)
        << "the holes were filled in";
  }

  using Step = filecopy::StepResult (*)(int, int, off_t&, off_t, CopyProgress*);
  // The three share one signature: two descriptors, an offset that advances as bytes are copied,
  // the end to stop at, and the receiver of progress.
  const std::pair<const char*, Step> ways[] = {
      {"copyFileRange", filecopy::copyFileRange},
      {"sendFile", filecopy::sendFile},
      {"copyReadWrite", filecopy::copyReadWrite},
  };
  for (const auto& [name, step] : ways) {
    SCOPED_TRACE(name);
    const Path target = dir / (std::string(name) + ".bin");
    const int from = ::open(source.c_str(), O_RDONLY);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    // From an offset within the file to its end, as for the last data region of a sparse file.
    const off_t start = static_cast<off_t>(content.size() / 3);
    // For the 23 bytes of the small case the start is 23 / 3 = 7, which leaves 16 bytes to copy
    // and to count. For the empty case start and end are both 0, and the way still has to report
    // success.
    off_t at = start;
    ByteCounter wayCounter;
    const filecopy::StepResult result =
        step(from, to, at, static_cast<off_t>(content.size()), &wayCounter);
    ::close(from);
    ::close(to);
    ASSERT_EQ(result.outcome, filecopy::Outcome::copied) << result.error;
    EXPECT_EQ(at, static_cast<off_t>(content.size()));
    EXPECT_EQ(wayCounter.total(), content.size() - static_cast<std::size_t>(start));
    // The target was new, and data has to land at the same offset as in the source, so the skipped
    // first part reads as zeros. With the small case that is 7 zeros followed by bytes 7 to 22.
    EXPECT_EQ(readBytes(target),
              std::string(static_cast<std::size_t>(start), '\0') + content.substr(start));
  }

  EXPECT_EQ(readBytes(source), content);
  auto read = env.readFile(source);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, content);
}

// Data sits in the first block, at the exact middle and in the last three bytes, so holes lie
// between the pieces and the file ends in data, not in a hole.
std::string sparseContent() {
  std::string content(8 << 20, '\0');
  content.replace(0, 5, "start");
  content.replace(content.size() / 2, 6, "middle");
  content.replace(content.size() - 3, 3, "end");
  return content;
}

// The s suffix keeps what follows the embedded zero byte, which a plain literal would cut off. The
// extra 17 bytes make the large size, 3,145,745, no multiple of a block, so the final piece is a
// partial one.
INSTANTIATE_TEST_SUITE_P(Contents, CopyContentTest,
                         testing::Values(ContentCase{"Empty", ""},
                                         ContentCase{"Small", "%PDF-1.7\n small \0 file\n"s},
                                         ContentCase{"Large", randomBytes((3 << 20) + 17, 1)},
                                         ContentCase{"Sparse", sparseContent(), true}),
                         [](const testing::TestParamInfo<ContentCase>& param) {
                           return param.param.name;
                         });

// ---- copyFile: the copy's permissions

class Umask {
 public:
  // umask returns the previous mask, so a single call both sets the new one and saves the old. The
  // mask belongs to the whole process.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The expected modes are the source's permission bits less the umask, with read and write for the
// owner added and the set-user-ID bit dropped. For 0644 with umask 0277 the mask leaves 0400, and
// adding 0600 gives 0600.
TEST_F(FilesTest, CopyKeepsTheSourcesPermissionsAndIsAlwaysUsableByItsOwner) {
  struct Case {
    mode_t source;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      // Readable only through "other", as a file of another user shared with everybody is.
      {.source = 0004, .umask = 022, .expected = 0604},
      {.source = 0444, .umask = 022, .expected = 0644},
      {.source = 0000, .umask = 022, .expected = 0600},
      {.source = 0640, .umask = 022, .expected = 0640},
      {.source = 0755, .umask = 022, .expected = 0755},
      {.source = 04755, .umask = 022, .expected = 0755},
      // A umask that takes the owner's own bits away.
      {.source = 0644, .umask = 0277, .expected = 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "source " << c.source << " umask " << c.umask);
    if ((c.source & S_IRUSR) == 0 && ::geteuid() != 0)
      continue;  // only a privileged test can read a source its owner may not read
    const Path source = dir / "source.pdf", copy = dir / "copy.pdf";
    // A copy refuses an existing destination, so the previous round's files have to go. The source
    // is removed too, since its old mode may forbid writing to it.
    fs::remove(source);
    fs::remove(copy);
    writeBytes(source, "%PDF-1.4 shared");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    std::optional<Error> error;
    {
      Umask mask(c.umask);
      error = env.copyFile(source, copy);
    }
    ASSERT_FALSE(error.has_value()) << error->message;
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // Masking with 07777 strips the file type but keeps the set-user-ID, set-group-ID and sticky
    // bits, so a copied 04000 would fail the comparison.
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    // Root could open the copy whatever its mode, so without this the check below would prove
    // nothing in a privileged run.
    WithoutFileAccessOverride unprivileged;
    const int fd = ::open(copy.c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << "the owner cannot open the copy: " << std::strerror(errno);
    ::close(fd);
  }
}

// ---- copyFile: a source that changes while it is copied

// Does `change` to the source the first time the copy reports progress, as another program
// saving the file at that moment would.
class ChangeDuringCopy final : public CopyProgress {
 public:
  explicit ChangeDuringCopy(std::function<void()> change) : change_(std::move(change)) {}
  // The exchange empties change_ before the change runs, so later reports of the same copy do
  // nothing. One object therefore serves one copy.
  void copied(std::uint64_t) override {
    if (auto change = std::exchange(change_, nullptr))
      change();
  }

 private:
  std::function<void()> change_;
};

// Covers two kinds of interference: the open file itself is altered, or its name no longer leads
// to it. Both give EAGAIN, and the message tells them apart.
TEST_F(FilesTest, ASourceChangedWhileItIsCopiedFailsTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const Path& source)> change;
    const char* reason;
  };
  const char* kChanged = "The source changed while it was being copied";
  const char* kReplaced = "The source was replaced or removed while it was being copied";
  const Case cases[] = {
      {"truncated", [](const Path& p) { fs::resize_file(p, 100); }, kChanged},
      {"appended to",
       [](const Path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
       kChanged},
      {"rewritten in place",
       [](const Path& p) {
         // Opening for both reading and writing does not truncate, so nine bytes are overwritten
         // while the size and the file's identity stay the same. The modification time is what
         // gives this change away.
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "rewritten";
       },
       kChanged},
      {"replaced by a new file",
       [](const Path& p) {
         // The new file is made in the same folder because rename cannot cross file systems. A
         // copy reading through its open descriptor still sees the old file's bytes, so the
         // content alone would not show the replacement.
         writeBytes(p.parent_path() / "saved.tmp", randomBytes(300000, 9));
         fs::rename(p.parent_path() / "saved.tmp", p);
       },
       kReplaced},
      {"removed", [](const Path& p) { fs::remove(p); }, kReplaced},
  };
  // Larger than one piece of a copy, so that there is a piece after the change too.
  const std::string content = randomBytes(20 << 20, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path source = dir / "source.pdf", copy = dir / "copy.pdf";
    // A failed copy can leave its destination behind, and the next round would then stop with
    // EEXIST before it reached the change.
    fs::remove(copy);
    writeBytes(source, content);
    // An old modification time, so that a rewrite within the same clock tick still shows.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);

    // Made anew for each case because it fires once. It is called during copyFile below, while the
    // c and source it refers to are still alive.
    ChangeDuringCopy changer([&] { c.change(source); });
    std::optional<Error> error;
    {
      CopyProgressScope scope(&changer);
      error = env.copyFile(source, copy);
    }
    ASSERT_TRUE(error.has_value()) << "a torn copy was taken for a good one";
    EXPECT_EQ(error->domain, kPosixErrorDomain);
    EXPECT_EQ(error->code, EAGAIN);
    EXPECT_EQ(error->message,
              "cannot copy " + quoted(source) + " to " + quoted(copy) + ": " + c.reason);
  }
}

// ---- The fallback from one way to the next

TEST_F(FilesTest, FileThatClaimsToBeEmptyIsStillCopiedWhole) {
  // procfs files report a size of 0; the kernel's copy reports the end of file at once (or
  // refuses), so only the read loop sees their content.
  auto expected = env.readFile("/proc/version");
  ASSERT_TRUE(expected) << expected.error().message;
  ASSERT_FALSE(expected->empty());

  const int from = ::open("/proc/version", O_RDONLY);
  const int to = ::open((dir / "direct").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  off_t at = 0;
  // Reaching the end without having copied a byte has to count as unsupported here. Reported as
  // copied, it would make an empty copy look complete.
  EXPECT_EQ(filecopy::copyFileRange(from, to, at, filecopy::kToTheEnd, nullptr).outcome,
            filecopy::Outcome::unsupported);
  // The offset must not have moved, since the next way starts from it.
  EXPECT_EQ(at, 0);
  ::close(from);
  ::close(to);

  ASSERT_FALSE(env.copyFile("/proc/version", dir / "version").has_value());
  EXPECT_EQ(readBytes(dir / "version"), *expected);
}

TEST_F(FilesTest, BetweenTwoFileSystemsSendfileTakesOverFromCopyFileRange) {
  const Path shared = "/dev/shm";
  // Two folders on the same device would not bring about the refusal this test is about.
  if (!fs::is_directory(shared) || statusOf(shared).st_dev == statusOf(dir).st_dev)
    GTEST_SKIP() << "needs a second file system at " << shared;
  // The process id keeps test programs that run at the same time from using the same name in this
  // shared folder.
  const Path source = shared / ("tessary-files-test-" + std::to_string(::getpid()));
  const std::string content = randomBytes((1 << 20) + 5, 3);
  writeBytes(source, content);
  const int from = ::open(source.c_str(), O_RDONLY);
  const int to = ::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  // The open descriptor keeps the content readable after the name is gone, so nothing stays behind
  // in the shared folder even if a check below ends the test early.
  fs::remove(source);

  // Both calls use this same offset: the first has to leave it at 0, or the second would skip the
  // beginning of the file.
  off_t at = 0;
  const off_t end = static_cast<off_t>(content.size());
  EXPECT_EQ(filecopy::copyFileRange(from, to, at, end, nullptr).outcome,
            filecopy::Outcome::unsupported);
  EXPECT_EQ(filecopy::sendFile(from, to, at, end, nullptr).outcome, filecopy::Outcome::copied);
  EXPECT_EQ(at, end);
  ::close(from);
  ::close(to);
  EXPECT_EQ(readBytes(dir / "copy"), content);
}

TEST_F(FilesTest, ALargeSparseFileCostsOnlyItsData) {
  // Large enough that filling the holes would show, small enough that doing so harms nobody.
  constexpr off_t kSize = off_t{2} << 30;
  // The middle piece starts at 1,073,754,169, which is 57 bytes into a 4096-byte block, so data
  // that does not begin on a block boundary is covered as well.
  const std::pair<off_t, std::string> data[] = {
      {0, "%PDF-1.7 start"},
      {kSize / 2 + 12345, "middle"},
      {kSize - 3, "end"},
  };
  const Path source = dir / "disk.img";
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // No truncation call is needed: the last piece ends exactly at kSize and so gives the file its
    // full length.
    for (const auto& [at, bytes] : data)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  ASSERT_FALSE(env.copyFile(source, dir / "copy.img").has_value());
  const struct stat copy = statusOf(dir / "copy.img");
  EXPECT_EQ(copy.st_size, kSize);
  // One MiB is far more than three short pieces need, even with the file system's own overhead,
  // and far less than the 2 GiB that filled holes would take.
  EXPECT_LE(copy.st_blocks * 512, off_t{1} << 20) << "the holes were written out";

  const int fd = ::open((dir / "copy.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : data) {
    // Filled with x so that bytes the read did not deliver cannot pass for file content or for the
    // zeros of a hole.
    std::string read(bytes.size(), 'x');
    EXPECT_EQ(::pread(fd, read.data(), read.size(), at), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, bytes);
    // Looks at the 4096 bytes right before a piece, where data copied to a wrong place would show.
    // The first piece starts at 0 and has nothing before it.
    if (at >= 4096) {
      std::string hole(4096, 'x');
      EXPECT_EQ(::pread(fd, hole.data(), hole.size(), at - 4096), 4096);
      EXPECT_EQ(hole, std::string(4096, '\0'));
    }
  }
  ::close(fd);
}

// The first list holds errors that say a way does not fit these files or this kernel, so another
// way may work. The second holds errors that have to reach the caller instead of starting another
// attempt.
TEST_F(FilesTest, OnlyRealErrorsStopTheFallback) {
  for (int unsupported : {EXDEV, EOPNOTSUPP, EINVAL, ENOSYS, ENOTTY, EBADF})
    EXPECT_TRUE(filecopy::meansUnsupported(unsupported)) << unsupported;
  for (int real : {ENOSPC, EFBIG, EIO, EDQUOT, EPERM, EACCES})
    EXPECT_FALSE(filecopy::meansUnsupported(real)) << real;
}

// ---- The other file methods

TEST_F(FilesTest, SpecialFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // The methods return either an error or a value with an error; the lambdas bring them to one
  // form, an optional error, so that one loop can check them all.
  const std::pair<const char*, std::function<std::optional<Error>(const Path&)>> operations[] = {
      {"readFile",
       [&](const Path& p) -> std::optional<Error> {
         auto r = env.readFile(p);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"writeFile", [&](const Path& p) { return env.writeFile(p, "x"); }},
      {"createEmptyFile", [&](const Path& p) { return env.createEmptyFile(p); }},
      {"openForAppending",
       [&](const Path& p) -> std::optional<Error> {
         auto r = env.openForAppending(p);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"openRegularFile",
       [&](const Path& p) -> std::optional<Error> {
         auto r = env.openRegularFile(p);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"checkRegularFile",
       [&](const Path& p) -> std::optional<Error> {
         auto r = env.checkRegularFile(p);
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Opening a pipe for writing waits for a reader, and without waiting it fails with ENXIO.
    // EINVAL with the type in the message therefore shows that the method looked at what kind of
    // file it had.
    auto fifo = operation(dir / "pipe");
    ASSERT_TRUE(fifo.has_value());
    EXPECT_EQ(fifo->code, EINVAL);
    EXPECT_NE(fifo->message.find(quoted(dir / "pipe")), std::string::npos) << fifo->message;
    EXPECT_NE(fifo->message.find("Not a regular file (a FIFO)"), std::string::npos);
    auto folder = operation(dir / "folder");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->code, EISDIR);
  }
  // This device has no end, so a read that went on until the end of the file would not return.
  auto device = env.readFile("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message,
            "cannot read \"/dev/zero\": Not a regular file (a character device)");

  // A regular file is opened for reading, in blocking mode again.
  writeBytes(dir / "file", "content");
  auto opened = env.openRegularFile(dir / "file");
  ASSERT_TRUE(opened) << opened.error().message;
  // O_RDONLY is 0 on Linux, so the comparison requires both that O_NONBLOCK is off and that the
  // descriptor permits neither writing nor reading and writing.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  char read[16];
  EXPECT_EQ(::read(opened->get(), read, sizeof read), 7);
  auto checked = env.checkRegularFile(dir / "file");
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(*checked, 7u);
  auto missing = env.checkRegularFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

// checkRegularFile opens nothing, yet must answer what the open would: the same error for every
// kind of path, and the size when the open succeeds.
TEST_F(FilesTest, CheckRegularFileAnswersAsTheOpenWould) {
  writeBytes(dir / "file", "content");
  // The content is written before the mode is set, since a mode such as 0400 would keep an
  // unprivileged test from writing it. Its five bytes differ from the seven of "file", so a size
  // taken from the wrong file would show.
  const auto withMode = [&](const char* name, mode_t mode) {
    writeBytes(dir / name, "12345");
    EXPECT_EQ(::chmod((dir / name).c_str(), mode), 0);
    return dir / name;
  };
  fs::create_directory(dir / "closed");
  writeBytes(dir / "closed" / "inside", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::vector<Path> paths = {
      dir / "file",
      withMode("owner-only", 0400),
      withMode("unreadable", 0000),
      // Others may read it, its owner may not: the owner's bits are the ones that count.
      withMode("others-only", 0044),
      dir / "closed" / "inside",
      dir / "link",
      dir / "dangling",
      dir / "pipe",
      "/dev/null",
      dir / "file" / "below",
  };
  if (::geteuid() == 0) {
    // Another user's files, as only root can make them: the system decides by group and others.
    for (auto [name, mode] : {std::pair{"theirs-shared", 0604}, std::pair{"theirs-kept", 0640}}) {
      const Path theirs = withMode(name, static_cast<mode_t>(mode));
      // With the capabilities dropped below, 0604 lets the test read through the bits for others,
      // while 0640 refuses it, as the test is then neither the owner nor normally in that group.
      EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
      paths.push_back(theirs);
    }
  }
  // Has to wait until everything inside has been made. Without search permission on the folder,
  // the file in it cannot be reached even though its own mode would allow reading.
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  WithoutFileAccessOverride unprivileged;
  for (const Path& path : paths) {
    SCOPED_TRACE(path);
    auto opened = env.openRegularFile(path);
    auto checked = env.checkRegularFile(path);
    // Whether the two agree is settled first, because the branches below take the value of both or
    // the error of both.
    ASSERT_EQ(checked.hasValue(), opened.hasValue())
        << (checked ? opened.error().message : checked.error().message);
    if (opened) {
      struct stat info {};
      ASSERT_EQ(::fstat(opened->get(), &info), 0);
      EXPECT_EQ(*checked, static_cast<std::uintmax_t>(info.st_size));
    } else {
      EXPECT_EQ(checked.error().code, opened.error().code);
      EXPECT_EQ(checked.error().message, opened.error().message);
    }
  }
  // Without this, the fixture could not enter the folder to delete its content in an unprivileged
  // run. Changing the mode needs ownership, not the capabilities that are still dropped here.
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
}

TEST_F(FilesTest, ItemReplacementDirectoriesAreNewPrivateAndInsideTheTemporaryDirectory) {
  auto first = env.makeItemReplacementDirectory();
  auto second = env.makeItemReplacementDirectory();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const Path& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), env.temporaryDirectory());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(made));
    // These folders lie beside the fixture's own and not inside it, so TearDown would leave them
    // behind.
    fs::remove(made);
  }

  // Copied into a string because setenv may invalidate the pointer getenv returned. The old value
  // is put back before the first ASSERT, as a failure there would leave the function with TMPDIR
  // still changed for the tests that follow.
  const std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", (dir / "gone").c_str(), 1);
  auto missing = env.makeItemReplacementDirectory();
  ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().message.find(quoted(dir / "gone")), std::string::npos);
}

// Each post leaves its empty TemporaryItems folder once the application has taken the package;
// the next post removes those, and nothing a post still uses or anyone else owns.
TEST_F(FilesTest, MakingAnItemReplacementDirectoryRemovesOnlyTheEmptyOnesLeftBehind) {
  const auto aged = [](const Path& path) {
    // The access time stays as it is and the modification time moves 120 seconds back, beyond the
    // one-minute limit used below. AT_SYMLINK_NOFOLLOW ages a link itself instead of what it
    // points to.
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = ::time(nullptr) - 120, .tv_nsec = 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // Ages the folder after making it, since creation sets the time to now.
  const auto folder = [&](const std::string& name, bool old) {
    fs::create_directory(dir / name);
    if (old)
      aged(dir / name);
  };
  folder("TemporaryItems.left01", true);   // a taken package's: goes
  folder("TemporaryItems.Left02", true);   // goes
  folder("TemporaryItems.young1", false);  // a concurrent post's, before its package: stays
  // The content comes before the aging because adding an entry renews the folder's modification
  // time. The folder is then old and well named, and being non-empty is what has to save it.
  fs::create_directories(dir / "TemporaryItems.full01" / "X.tessary-package" / "Files");
  aged(dir / "TemporaryItems.full01");  // a package the application has not taken: stays
  fs::create_directory(dir / "elsewhere");
  aged(dir / "elsewhere");
  // Link, target and the plain file below are all aged, so that their type and not their youth has
  // to keep them.
  fs::create_directory_symlink(dir / "elsewhere", dir / "TemporaryItems.link01");
  aged(dir / "TemporaryItems.link01");
  writeBytes(dir / "TemporaryItems.file01", "");
  aged(dir / "TemporaryItems.file01");
  // Variations on the matching form, which is the exact prefix and six letters or digits: five,
  // seven or no characters, punctuation, another case, and text in front. All are old and empty,
  // so the name alone has to protect them.
  for (const char* name :
       {"TemporaryItems.short", "TemporaryItems.toolong", "TemporaryItems.a-b_cd",
        "TemporaryItems.", "Temporaryitems.abcdef", "xTemporaryItems.abcdef"})
    folder(name, true);
  const std::vector<std::string> staying = {"TemporaryItems.young1",
                                            "TemporaryItems.full01",
                                            "TemporaryItems.link01",
                                            "TemporaryItems.file01",
                                            "TemporaryItems.short",
                                            "TemporaryItems.toolong",
                                            "TemporaryItems.a-b_cd",
                                            "TemporaryItems.",
                                            "Temporaryitems.abcdef",
                                            "xTemporaryItems.abcdef",
                                            "elsewhere"};

  // Another user's are not ours to remove.
  removeLeftItemReplacementDirectories(dir, ::geteuid() + 1,
                                       std::chrono::system_clock::now() - std::chrono::minutes(1));
  // The folder has a matching name, is empty and is older than a minute, so the different user id
  // passed above is the one thing that can have kept it.
  EXPECT_TRUE(fs::exists(dir / "TemporaryItems.left01"));

  // Points the temporary directory at the prepared folder, so that making a new directory does its
  // clearing there, and restores it before any check can end the test.
  const std::string saved = std::getenv("TMPDIR");
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto made = env.makeItemReplacementDirectory();
  ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_FALSE(fs::exists(dir / "TemporaryItems.left01"));
  EXPECT_FALSE(fs::exists(dir / "TemporaryItems.Left02"));
  // symlink_status makes the entry itself count, so a removed link would be noticed even while its
  // target still exists.
  for (const std::string& name : staying)
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_TRUE(fs::is_directory(dir / "TemporaryItems.full01" / "X.tessary-package" / "Files"));
}

TEST_F(FilesTest, CreateDirectoryAcceptsAnExistingDirectoryOnlyWithIntermediates) {
  writeBytes(dir / "file", "x");
  fs::create_directory(dir / "existing");
  // With intermediates an existing directory is a success and a file in the way gives ENOTDIR,
  // whether it is the last part or an earlier one. Without them anything already there gives
  // EEXIST and a missing parent ENOENT.
  struct Case {
    Path path;
    bool withIntermediates;
    int expectedCode;  // 0: success
  } cases[] = {
      {dir / "a" / "b" / "c", true, 0},      {dir / "existing", true, 0},
      {dir / "existing", false, EEXIST},     {dir / "x" / "y", false, ENOENT},
      {dir / "file", true, ENOTDIR},         {dir / "file", false, EEXIST},
      {dir / "file" / "sub", true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.withIntermediates ? " with" : " without"));
    auto error = env.createDirectory(c.path, c.withIntermediates);
    // No error is mapped to 0, so one comparison covers successes and failures alike.
    EXPECT_EQ(error ? error->code : 0, c.expectedCode) << (error ? error->message : "");
    if (!error) {
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
}

}  // namespace
}  // namespace tessary::platform
