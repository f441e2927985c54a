// The real tessary-share against what goes wrong: attachments that cannot or should not be read,
// names and notes made to break things, full disks, folders it may not write, a missing or
// useless main application, a kill in the middle of a post, many posts at once. Whatever happens,
// the program ends on its own, says what happened, answers with the exit status that tells the
// truth, and loses no file that was already stored.
//
// Every run gets folders of its own, as in tessary_share_test, and a main application whose
// program records each launch in a file of its own. Every child is killed when it outlives
// kChildPatience, so a hang fails its test instead of hanging the suite.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "host/testing/ShareFixture.h"
#include "log/ZkLog.h"
#include "platform/URL.h"
#include "platform/testing/Sanitizers.h"
#include "platform/testing/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using tessary::host::testing::Child;
using tessary::host::testing::ChildOptions;
using tessary::host::testing::ChildResult;
using tessary::host::testing::inFolder;
using tessary::host::testing::isStoredName;
using tessary::host::testing::kChildPatience;
using tessary::host::testing::kLogFileName;
using tessary::host::testing::kNoMountStatus;
using tessary::host::testing::lines;
using tessary::host::testing::names;
using tessary::host::testing::onASmallDisk;
using tessary::host::testing::readAll;
using tessary::host::testing::withFileSizeLimit;
using tessary::host::testing::withoutFileAccessOverride;
using tessary::host::testing::writeFile;
using tessary::platform::testing::waitUntil;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// ThreadSanitizer keeps a large file of its own in $TMPDIR, which fills a small disk there before
// the program writes anything.
constexpr bool kThreadSanitizer = tessary::platform::testing::kUnderThreadSanitizer;
constexpr bool kAddressSanitizer = tessary::platform::testing::kUnderAddressSanitizer;

// Everything below `dir`, by relative path: the kind, the mode and, for regular files and links,
// the content or target. Special files are never opened.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status;
    if (::lstat(it->path().c_str(), &status) != 0)
      continue;
    std::string entry = std::to_string(status.st_mode) + " ";
    if (S_ISREG(status.st_mode))
      entry += readAll(it->path());
    else if (S_ISLNK(status.st_mode))
      entry += fs::read_symlink(it->path()).native();
    tree[fs::relative(it->path(), dir).native()] = std::move(entry);
  }
  return tree;
}

// Waits until the child blocks reading its standard input, which tessary-share does for
// "--note-file -" only after it has checked every attachment.
bool waitUntilReadingStandardInput(pid_t pid) {
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  return waitUntil(
      [&] { return readAll("/proc/" + std::to_string(pid) + "/syscall").starts_with(reading); },
      kChildPatience, std::chrono::milliseconds(2));
}

// ---- The fixture

enum class EntryKind { zeroLink, fifo, folder };

class ReliabilityTest : public tessary::host::testing::ShareTest {
 public:
  // The main application's desktop entry replaced by something that is not a file to read.
  void replaceApplicationEntry(EntryKind kind) const {
    const fs::path entry = root_ / "data" / "applications" / "com.marlowen.Tessary.desktop";
    fs::remove(entry);
    switch (kind) {
      case EntryKind::zeroLink:
        fs::create_symlink("/dev/zero", entry);
        break;
      case EntryKind::fifo:
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
        break;
      case EntryKind::folder:
        fs::create_directory(entry);
        break;
    }
  }
};

// Each case of a table below is a test of its own, named after its `what` in camel case ("a
// FIFO as the note file": AFIFOAsTheNoteFile), so that CTest shows it, and its skip, by name.
std::string caseName(std::string_view what) {
  std::string name;
  bool wordStarts = true;
  for (const char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += wordStarts ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      wordStarts = false;
    } else if (c != '\'') {
      wordStarts = true;
    }
  }
  return name;
}
template <typename Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
  return caseName(info.param.what);
}

// ---- Bad input

struct BadInput {
  const char* what;
  // Makes what the case needs below root_ and answers the arguments.
  std::function<std::vector<std::string>(const fs::path& root)> arrange;
  int status;
  std::vector<std::string> says;  // on standard error
  // Names in the manifest, in order; none when no package may be made.
  std::optional<std::vector<std::string>> stored;
  bool needsHiding = false;
  // The note comes from root_/note.txt and must arrive whole.
  bool checksNote = false;
};
void PrintTo(const BadInput& c, std::ostream* out) {
  *out << c.what;
}

const BadInput kBadInputs[] = {
    {.what = "a file that does not exist",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{(root / "missing.pdf").string()};
         },
     .status = 2,
     .says = {"missing.pdf\": no such file, and not a URL"},
     .stored = std::nullopt},
    {.what = "an unreadable file",
     .arrange =
         [](const fs::path& root) {
           writeFile(root / "locked.pdf", "%PDF-1.4\n");
           fs::permissions(root / "locked.pdf", fs::perms::none);
           return std::vector<std::string>{(root / "locked.pdf").string()};
         },
     .status = 2,
     .says = {"locked.pdf\": cannot be read: Permission denied"},
     .stored = std::nullopt,
     .needsHiding = true},
    {.what = "a directory",
     .arrange =
         [](const fs::path& root) {
           fs::create_directories(root / "folder.pdf");
           return std::vector<std::string>{(root / "folder.pdf").string()};
         },
     .status = 2,
     .says = {"folder.pdf\": is a directory"},
     .stored = std::nullopt},
    // Opened for reading, a FIFO without a writer would block the program for ever.
    {.what = "a FIFO",
     .arrange =
         [](const fs::path& root) {
           ::mkfifo((root / "pipe.pdf").c_str(), 0644);
           return std::vector<std::string>{(root / "pipe.pdf").string()};
         },
     .status = 2,
     .says = {"pipe.pdf\": is not a regular file"},
     .stored = std::nullopt},
    // Read, it would never end.
    {.what = "a device",
     .arrange = [](const fs::path&) { return std::vector<std::string>{"/dev/zero"}; },
     .status = 2,
     .says = {"\"/dev/zero\": is not a regular file"},
     .stored = std::nullopt},
    {.what = "a FIFO as the note file",
     .arrange =
         [](const fs::path& root) {
           ::mkfifo((root / "note-pipe").c_str(), 0644);
           return std::vector<std::string>{"--note-file", (root / "note-pipe").string(),
                                           (root / "files" / "report.pdf").string()};
         },
     .status = 2,
     .says = {"cannot read the note", "Not a regular file (a FIFO)"},
     .stored = std::nullopt},
    {.what = "a symbolic link loop",
     .arrange =
         [](const fs::path& root) {
           fs::create_symlink("loop-b.pdf", root / "loop-a.pdf");
           fs::create_symlink("loop-a.pdf", root / "loop-b.pdf");
           return std::vector<std::string>{(root / "loop-a.pdf").string()};
         },
     .status = 2,
     .says = {"loop-a.pdf\": Too many levels of symbolic links"},
     .stored = std::nullopt},
    {.what = "a dangling symbolic link",
     .arrange =
         [](const fs::path& root) {
           fs::create_symlink("gone.pdf", root / "dangling.pdf");
           return std::vector<std::string>{(root / "dangling.pdf").string()};
         },
     .status = 2,
     .says = {"dangling.pdf\": No such file or directory"},
     .stored = std::nullopt},
    // One bad attachment among good ones: nothing is made.
    {.what = "a good file, then a bad one",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{(root / "files" / "report.pdf").string(), "--item",
                                           "/dev/zero"};
         },
     .status = 2,
     .says = {"is not a regular file"},
     .stored = std::nullopt},
    // A file URL names a local file only when it names no other machine, and its path must be
    // the path the system opens: "%00" once cut "notes.txt%00.pdf" to notes.txt, stored as a
    // PDF.
    {.what = "a file URL that decodes to a NUL byte",
     .arrange =
         [](const fs::path& root) {
           writeFile(root / "files" / "notes.txt", "plain text\n");
           return std::vector<std::string>{
               tessary::platform::URL::fileURL(root / "files" / "notes.txt").absoluteString() +
               "%00.pdf"};
         },
     .status = 2,
     .says = {"cannot hold a NUL byte"},
     .stored = std::nullopt},
    {.what = "a file URL of another machine",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{
               "file://fileserver" + tessary::platform::URL::fileURL(root / "files" / "report.pdf")
                                         .absoluteString()
                                         .substr(7)};
         },
     .status = 2,
     .says = {"must name a file of this computer", "fileserver"},
     .stored = std::nullopt},
    {.what = "a link with a space",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{(root / "files" / "report.pdf").string(),
                                           "https://example.com/a b"};
         },
     .status = 2,
     .says = {"a URL cannot hold white space"},
     .stored = std::nullopt},
    {.what = "a link with a line break",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{(root / "files" / "report.pdf").string(),
                                           "https://example.com/a\nb"};
         },
     .status = 2,
     .says = {"a URL cannot hold white space"},
     .stored = std::nullopt},
    {.what = "a file URL of localhost is a local file",
     .arrange =
         [](const fs::path& root) {
           return std::vector<std::string>{
               "file://localhost" + tessary::platform::URL::fileURL(root / "files" / "report.pdf")
                                        .absoluteString()
                                        .substr(7)};
         },
     .status = 0,
     .says = {},
     .stored = std::vector<std::string>{"report.pdf"}},
    {.what = "a zero-byte PDF",
     .arrange =
         [](const fs::path& root) {
           writeFile(root / "files" / "empty.pdf", "");
           return std::vector<std::string>{(root / "files" / "empty.pdf").string()};
         },
     .status = 0,
     .says = {},
     .stored = std::vector<std::string>{"empty.pdf"}},
    // Without an extension and without content there is no telling what it is.
    {.what = "a zero-byte file without an extension",
     .arrange =
         [](const fs::path& root) {
           writeFile(root / "files" / "empty", "");
           return std::vector<std::string>{(root / "files" / "empty").string(),
                                           (root / "files" / "report.pdf").string()};
         },
     .status = 0,
     .says = {"ignoring \"empty\", unknown: "},
     .stored = std::vector<std::string>{"report.pdf"}},
    {.what = "names with line breaks and bytes that are not UTF-8",
     .arrange =
         [](const fs::path& root) {
           fs::copy_file(root / "files" / "report.pdf", root / "files" / "two\nlines.pdf");
           fs::copy_file(root / "files" / "report.pdf", root / "files" / "bad\xff\xfe.pdf");
           return std::vector<std::string>{(root / "files" / "two\nlines.pdf").string(),
                                           (root / "files" / "bad\xff\xfe.pdf").string()};
         },
     .status = 0,
     .says = {},
     .stored = std::vector<std::string>{"two\nlines.pdf", "bad\xef\xbf\xbd\xef\xbf\xbd.pdf"}},
    {.what = "a 10 MB note",
     .arrange =
         [](const fs::path& root) {
           std::string note;
           while (note.size() < 10'000'000)
             note +=
                 "A line of an unusually long note, number " + std::to_string(note.size()) + "\n";
           writeFile(root / "note.txt", note);
           return std::vector<std::string>{"--note-file", (root / "note.txt").string(),
                                           (root / "files" / "report.pdf").string()};
         },
     .status = 0,
     .says = {},
     .stored = std::vector<std::string>{"report.pdf"},
     .needsHiding = false,
     .checksNote = true},
    // Near misses of every masking pattern, many times over: the redaction must not take
    // quadratic time or blow the stack on them.
    {.what = "a note full of near misses of what the log masks",
     .arrange =
         [](const fs::path& root) {
           std::string note;
           for (const char* piece : {"password", "token: ", "a@", "eyJ", "@b.c", "secret=\"",
                                     "eyJaaaaaaaaaa.", "/Users/", "bearer  ", "x@y.zz"}) {
             for (int i = 0; i < 20'000; ++i)
               note += piece;
             note += '\n';
           }
           writeFile(root / "note.txt", note);
           return std::vector<std::string>{"--note-file", (root / "note.txt").string(),
                                           (root / "files" / "report.pdf").string()};
         },
     .status = 0,
     .says = {},
     .stored = std::vector<std::string>{"report.pdf"},
     .needsHiding = false,
     .checksNote = true},
};

class BadInputTest : public ReliabilityTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, BadAttachmentsAndNotesGetAClearAnswerAndLoseNothing) {
  const BadInput& c = GetParam();
  if (c.needsHiding && !canHideFilesFromTheProgram())
    GTEST_SKIP() << "as root without CAP_SETPCAP, no file can be kept from the program";
  const std::vector<std::string> arguments = c.arrange(root_);
  const auto sourcesBefore = snapshot(root_ / "files");
  std::vector<std::string> all;
  if (std::find(arguments.begin(), arguments.end(), "--note-file") == arguments.end())
    all = {"--note", "Shared by the reliability test"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ChildOptions setup;
  setup.withoutFileAccessOverride = c.needsHiding;
  const ChildResult result = share(all, {}, setup);

  EXPECT_EQ(result.status, c.status) << result.standardError;
  for (const std::string& text : c.says)
    EXPECT_THAT(result.standardError, HasSubstr(text));
  EXPECT_EQ(snapshot(root_ / "files"), sourcesBefore) << "a shared file was changed";
  if (!c.stored) {
    EXPECT_TRUE(fs::is_empty(tmp())) << "nothing may be made";
    EXPECT_THAT(result.standardOutput, Not(HasSubstr(".tessary-package")));
    EXPECT_FALSE(launchedAtAll());
    return;
  }
  const fs::path package = packageOf(result, tmp());
  const nlohmann::json manifest = checkedManifest(package);
  EXPECT_EQ(names(manifest), *c.stored);
  if (c.checksNote) {
    EXPECT_EQ(manifest["note"], readAll(root_ / "note.txt"));
    // The log line of the manifest carries the whole note; it is written whole or not at all.
    const auto folder = logFolderOf(result.standardOutput);
    ASSERT_TRUE(folder.has_value()) << result.standardOutput;
    EXPECT_TRUE(readAll(*folder / kLogFileName).ends_with("\n"));
  }
  const auto launched = launches();
  ASSERT_THAT(launched, SizeIs(1));
  EXPECT_EQ(launched[0], (std::vector<std::string>{"1", package.string()}));
}

INSTANTIATE_TEST_SUITE_P(Reliability, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         nameOf<BadInput>);

// A file that is there when the program checks it and gone when the extension loads it. Its name
// would drive the terminal that shows the message.
TEST_F(ReliabilityTest, AFileThatVanishesDuringThePostIsReportedAndTheRestHandedOver) {
  const std::string name = "vanishing \x1b]0;title\x07\x1b[1m.pdf";
  fs::copy_file(file("report.pdf"), file(name));
  Child child(command({"--note-file", "-", file(name), file("photo.png")}), environment(),
              inFolder(root_ / "cwd"));
  // Every attachment has been checked once the program waits for its note.
  ASSERT_TRUE(waitUntilReadingStandardInput(child.pid()));
  fs::remove(file(name));
  child.write("The note\n");
  const ChildResult result = child.finish();

  // Handed over, but not as asked: a caller must not take this for success and delete the file.
  EXPECT_EQ(result.status, 1) << result.standardError;
  EXPECT_THAT(result.standardError,
              HasSubstr("\"vanishing ?]0;title??[1m.pdf\" was not stored: opening \"vanishing "
                        "?]0;title??[1m.pdf\": No such file or directory"));
  EXPECT_THAT(result.standardError, HasSubstr("handed over to the Tessary application incomplete"));
  EXPECT_THAT(result.standardError, Not(HasSubstr("\x1b")));
  const fs::path package = packageOf(result, tmp());
  const nlohmann::json manifest = checkedManifest(package);
  EXPECT_EQ(names(manifest), std::vector<std::string>{"photo.png"});
  EXPECT_EQ(manifest["note"], "The note\n");
  EXPECT_EQ(launches()[0], (std::vector<std::string>{"1", package.string()}));
}

// `tessary-share ... | head -1`: the reader takes its line and goes. Later lines to standard output
// must fail quietly, not end the program with SIGPIPE half way through the post. Here the reader
// is gone before the first line.
TEST_F(ReliabilityTest, AReaderOfStandardOutputThatGoesAwayDoesNotStopThePost) {
  Child child(command({"--note", "x", file("report.pdf")}), environment(), inFolder(root_ / "cwd"));
  child.closeOutput();
  const ChildResult result = child.finish();
  EXPECT_EQ(result.status, 0) << result.standardError;
  const auto launched = launches();
  ASSERT_THAT(launched, SizeIs(1));
  ASSERT_THAT(launched[0], SizeIs(2));
  const fs::path package = launched[0][1];
  EXPECT_EQ(package.parent_path().parent_path(), tmp());
  EXPECT_EQ(names(checkedManifest(package)), std::vector<std::string>{"report.pdf"});
}

TEST_F(ReliabilityTest, TenThousandAttachmentsAreAllStoredInOrder) {
  // Short relative names keep the command line far below ARG_MAX.
  constexpr int kCount = 10'000;
  const fs::path folder = root_ / "cwd";
  std::vector<std::string> arguments = {"--note", "many"};
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = std::to_string(i) + ".pdf";
    writeFile(folder / name, "%PDF-1.4\n" + std::to_string(i) + "\n");
    arguments.push_back(name);
    expected.push_back(name);
  }
  const ChildResult result = share(arguments);
  ASSERT_EQ(result.status, 0) << result.standardError.substr(0, 2000);
  const fs::path package = packageOf(result, tmp());
  const nlohmann::json manifest = checkedManifest(package);
  EXPECT_EQ(names(manifest), expected);
  for (int i : {0, kCount / 2, kCount - 1}) {
    const std::string stored = manifest["files"][i]["filename"];
    EXPECT_EQ(readAll(package / "Files" / stored), readAll(folder / expected[i]));
  }
}

// ---- Faults

struct Fault {
  const char* what;
  // The attachments are big.pdf and report.pdf unless given.
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};
  ChildOptions setup = {};
  // Runs before the child, in the case's fresh folders.
  std::function<void(ReliabilityTest&)> arrange = {};
  int status;
  std::vector<std::string> says = {};
  // Names in the manifest; none when no package may be made; "no manifest" when none may be
  // readable.
  std::optional<std::vector<std::string>> stored;
  bool launched;
  bool noManifest = false;
};
void PrintTo(const Fault& c, std::ostream* out) {
  *out << c.what;
}

const Fault kFaults[] = {
    // The copy of big.pdf fails half way; report.pdf and the manifest still make it.
    {.what = "a full disk during the copy",
     .setup = withFileSizeLimit(256 * 1024),
     .status = 1,
     .says = {"\"big.pdf\" was not stored: cannot copy", "File too large", "incomplete"},
     .stored = std::vector<std::string>{"report.pdf"},
     .launched = true},
    // On a real full disk the failed copy must not keep the room the manifest needs.
    // A copy running beside it might fail too, so big.pdf comes alone.
    {.what = "a real full disk during the copy",
     .arguments = {"--note", "x", "FILE:big.pdf"},
     .setup = onASmallDisk(),
     .status = 1,
     .says = {"\"big.pdf\" was not stored", "No space left on device", "incomplete"},
     .stored = std::vector<std::string>{},
     .launched = true},
    // Room for the package's folder, none for its "Files" folder: the message once blamed a
    // missing main application.
    {.what = "no room for the \"Files\" folder",
     .setup = onASmallDisk("size=256k,nr_inodes=3"),
     .status = 1,
     .says = {"\"Files\" folder could not be made", "No space left on device"},
     .stored = std::nullopt,
     .launched = false},
    {.what = "a full disk during the manifest write",
     .arguments = {"--note", std::string(8 * 1024, 'n'), "FILE:report.pdf"},
     .setup = withFileSizeLimit(4 * 1024),
     .status = 1,
     .says = {"the manifest could not be written: cannot write", "File too large", "incomplete"},
     .stored = std::vector<std::string>{},
     .launched = true,
     .noManifest = true},
    {.what = "a read-only temporary folder",
     .setup = withoutFileAccessOverride(),
     .arrange = [](ReliabilityTest& t) { fs::permissions(t.tmp(), fs::perms(0555)); },
     .status = 1,
     .says = {"the package could not be made in"},
     .stored = std::nullopt,
     .launched = false},
    // The log is only a diagnostic: the post goes on without it.
    {.what = "an unwritable log folder",
     .setup = withoutFileAccessOverride(),
     .arrange =
         [](ReliabilityTest& t) {
           fs::create_directories(t.root_ / "data" / "Q4TZ7WD2KX.marlowen");
           fs::permissions(t.root_ / "data" / "Q4TZ7WD2KX.marlowen", fs::perms(0555));
         },
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = true},
    {.what = "no HOME",
     .environment = {"HOME"},
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = true},
    // The desktop entry is found through XDG_DATA_DIRS; the log folder under the missing home.
    {.what = "HOME pointing nowhere",
     .environment = {"HOME=ROOT/nowhere", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                     "XDG_CACHE_HOME", "XDG_DATA_DIRS=ROOT/data"},
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = true},
    {.what = "HOME that is not a folder",
     .environment = {"HOME=/dev/null", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                     "XDG_CACHE_HOME", "XDG_DATA_DIRS=ROOT/data"},
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = true},
    {.what = "the main application's program is missing",
     .arrange = [](ReliabilityTest& t) { t.installApplication("/nonexistent/tessary %f"); },
     .status = 1,
     .says = {"no Tessary application is installed",
              "whose program exists in ROOT/data/applications", "install the Tessary application",
              "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    // Hostile desktop entries of the main application: each ends the post with a message,
    // never a hang or a crash, and the package stays.
    {.what = "an entry whose Exec has an unbalanced quote",
     .arrange =
         [](ReliabilityTest& t) {
           t.installApplication("\"" + (t.root_ / "recorder").string() + " %f");
         },
     .status = 1,
     .says = {"no Tessary application is installed", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    {.what = "an entry whose TryExec names a missing program",
     .arrange =
         [](ReliabilityTest& t) {
           t.installApplication("\"" + (t.root_ / "recorder").string() +
                                "\" %f\nTryExec=/nonexistent/tessary");
         },
     .status = 1,
     .says = {"no Tessary application is installed", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    // The codes the package is not given for are dropped; the package is still the first.
    {.what = "an entry with unknown and stray field codes",
     .arrange =
         [](ReliabilityTest& t) {
           t.installApplication("\"" + (t.root_ / "recorder").string() + "\" %f %x %U %i %k");
         },
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    {.what = "an entry with a line of 64 MiB",
     .arrange =
         [](ReliabilityTest& t) {
           t.installApplication("\"" + (t.root_ / "recorder").string() +
                                "\" %f\nX-Long=" + std::string(64 << 20, 'a'));
         },
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = true},
    {.what = "an entry whose Exec has a million arguments",
     .arrange =
         [](ReliabilityTest& t) {
           std::string exec = "\"" + (t.root_ / "recorder").string() + "\" %f";
           for (int i = 0; i < 1'000'000; ++i)
             exec += " a";
           t.installApplication(exec);
         },
     .status = 1,
     .says = {"could not be started", "Argument list too long", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    {.what = "an entry that is a symbolic link to /dev/zero",
     .arrange = [](ReliabilityTest& t) { t.replaceApplicationEntry(EntryKind::zeroLink); },
     .status = 1,
     .says = {"no Tessary application is installed", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    {.what = "an entry that is a FIFO nobody writes to",
     .arrange = [](ReliabilityTest& t) { t.replaceApplicationEntry(EntryKind::fifo); },
     .status = 1,
     .says = {"no Tessary application is installed", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    {.what = "a folder named like the entry",
     .arrange = [](ReliabilityTest& t) { t.replaceApplicationEntry(EntryKind::folder); },
     .status = 1,
     .says = {"no Tessary application is installed", "stays in place"},
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
    // It was started with the package; what it does then is its own affair.
    {.what = "the main application exits at once",
     .arrange = [](ReliabilityTest& t) { t.installApplication("/bin/false %f"); },
     .status = 0,
     .stored = std::vector<std::string>{"big.pdf", "report.pdf"},
     .launched = false},
};

class FaultTest : public ReliabilityTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTest, FaultsEndThePostAsDesignedAndTheStatusTellsTheTruth) {
  const Fault& c = GetParam();
  if (c.setup.withoutFileAccessOverride && !canHideFilesFromTheProgram())
    GTEST_SKIP() << "as root without CAP_SETPCAP, no folder can be kept from the program";
  if (!c.setup.smallDiskAt.empty() && kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer fills a small $TMPDIR itself";
  if (c.arrange)
    c.arrange(*this);
  std::vector<std::string> arguments = {"--note", "x", file("big.pdf"), file("report.pdf")};
  if (!c.arguments.empty()) {
    arguments.clear();
    for (const std::string& argument : c.arguments)
      arguments.push_back(argument.starts_with("FILE:") ? file(argument.substr(5)).string()
                                                        : argument);
  }
  std::vector<std::string> variables;
  for (std::string variable : c.environment) {
    if (const auto at = variable.find("ROOT"); at != std::string::npos)
      variable.replace(at, 4, root_.string());
    variables.push_back(variable);
  }
  ChildOptions setup = c.setup;
  setup.workingDirectory = root_ / "cwd";
  fs::path temporary = tmp();
  std::vector<std::string> program = command(arguments);
  if (!setup.smallDiskAt.empty()) {
    // The small disk goes away with the child's mount namespace: a shell in it copies what the
    // program left there to seen/ once the program has ended.
    setup.smallDiskAt = tmp();
    temporary = root_ / "seen";
    fs::create_directories(temporary);
    program.insert(program.begin(),
                   {"/bin/sh", "-c",
                    "seen=$1; shift; \"$@\"; status=$?; cp -a \"$TMPDIR\"/. \"$seen\"/; "
                    "exit $status",
                    "sh", temporary.string()});
  }
  const auto sourcesBefore = snapshot(root_ / "files");
  Child child(program, environment(variables), setup);
  const ChildResult result = child.finish();
  if (c.setup.withoutFileAccessOverride) {
    // So that the folders can be cleared again by a test that does not run as root.
    std::error_code ignored;
    fs::permissions(tmp(), fs::perms::owner_all, ignored);
    fs::permissions(root_ / "data" / "Q4TZ7WD2KX.marlowen", fs::perms::owner_all, ignored);
  }
  if (result.status == kNoMountStatus)
    GTEST_SKIP() << "no tmpfs can be mounted here";

  EXPECT_EQ(result.status, c.status) << result.standardError;
  for (std::string text : c.says) {
    if (const auto at = text.find("ROOT"); at != std::string::npos)
      text.replace(at, 4, root_.string());
    EXPECT_THAT(result.standardError, HasSubstr(text));
  }
  EXPECT_EQ(snapshot(root_ / "files"), sourcesBefore) << "a shared file was changed";
  if (!c.stored) {
    EXPECT_THAT(result.standardOutput, Not(HasSubstr(".tessary-package")));
    EXPECT_FALSE(launchedAtAll());
    return;
  }
  const fs::path package = packageOf(result, tmp(), temporary == tmp() ? fs::path() : temporary);
  const nlohmann::json manifest = checkedManifest(package);
  if (c.noManifest) {
    EXPECT_TRUE(manifest.is_null()) << "a manifest larger than the disk cannot be whole";
    std::size_t stored = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(package / "Files"))
      ++stored;
    EXPECT_EQ(stored, 1u) << "the file stored before the manifest failed stays";
  } else {
    ASSERT_FALSE(manifest.is_null()) << readAll(package / "Info.json");
    EXPECT_EQ(names(manifest), *c.stored);
  }
  if (c.launched) {
    const std::string printed = lines(result.standardOutput).back();
    EXPECT_THAT(launches(), Contains(std::vector<std::string>{"1", printed}));
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, FaultTest, ::testing::ValuesIn(kFaults), nameOf<Fault>);

bool isWholeLogLine(const std::string& line);

// With a standard stream closed, the first file the program opened took its number: screen lines
// went into a stored copy, and the package's path and messages into the log file.
TEST_F(ReliabilityTest, ClosedStandardStreamsReachNoFileOfThePost) {
  const std::vector<int> closings[] = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closings) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    freshRoot("closed" + ::testing::PrintToString(closed));
    ChildOptions setup = inFolder(root_ / "cwd");
    setup.closedStreams = closed;
    Child child(command({"-Debug", "YES", "--note", "x", file("report.pdf"), file("photo.png"),
                         file("big.pdf")}),
                environment(), setup);
    const ChildResult result = child.finish();
    EXPECT_EQ(result.status, 0) << result.standardError;

    std::vector<fs::path> packages, logs;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().extension() == ".tessary-package")
        packages.push_back(entry.path());
      if (entry.path().filename() == kLogFileName)
        logs.push_back(entry.path());
    }
    ASSERT_THAT(packages, SizeIs(1));
    // Every stored copy is byte for byte its source, and "Files" holds nothing else.
    EXPECT_EQ(names(checkedManifest(packages[0])),
              (std::vector<std::string>{"report.pdf", "photo.png", "big.pdf"}));
    ASSERT_THAT(logs, SizeIs(1));
    for (const std::string& line : lines(readAll(logs[0])))
      EXPECT_TRUE(isWholeLogLine(line)) << line.substr(0, 200);
    EXPECT_THAT(launches(), Contains(std::vector<std::string>{"1", packages[0].string()}));
  }
}

// Out of memory or of descriptors, the program used to abort. Whatever the limit, it now ends on
// its own with 0 or 1, says why when it is 1, and never blames the command line.
struct LowLimit {
  const char* what;
  std::optional<rlim_t> addressSpace = {};
  std::optional<rlim_t> descriptors = {};
  // A note file of this many bytes, which cannot be held under the limit.
  std::size_t noteBytes = 0;
  const char* says = "tessary-share: ";
};
void PrintTo(const LowLimit& c, std::ostream* out) {
  *out << c.what;
}

const LowLimit kLowLimits[] = {
    {.what = "ulimit -v 16 MB: no room for a thread", .addressSpace = 16'000'000},
    {.what = "ulimit -v 20 MB", .addressSpace = 20'000'000},
    // Where GLib, when the program still used it, aborted making its own thread and pipes.
    {.what = "ulimit -v 24 MB", .addressSpace = 24'000'000},
    {.what = "ulimit -v 32 MB", .addressSpace = 32'000'000},
    {.what = "ulimit -n 5", .descriptors = 5},
    {.what = "ulimit -v 40 MB and a note of 64 MB",
     .addressSpace = 40'000'000,
     .noteBytes = 64'000'000,
     .says = "out of memory"},
    {.what = "ulimit -n 7", .descriptors = 7},
    {.what = "ulimit -n 9", .descriptors = 9},
    {.what = "ulimit -n 12", .descriptors = 12},
};

class LowLimitTest : public ReliabilityTest, public ::testing::WithParamInterface<LowLimit> {};

TEST_P(LowLimitTest, LowLimitsOnMemoryAndDescriptorsEndWithAMessageNotAnAbort) {
  const LowLimit& c = GetParam();
  if (c.addressSpace && (kAddressSanitizer || kThreadSanitizer))
    GTEST_SKIP() << "a sanitizer needs more address space";
  // UndefinedBehaviorSanitizer, built with AddressSanitizer here, tests whether memory can be
  // read through a pipe of its own, and takes what it cannot test for a bad object.
  if (c.descriptors && kAddressSanitizer)
    GTEST_SKIP() << "the sanitizer's checks need descriptors";
  ChildOptions setup = inFolder(root_ / "cwd");
  setup.addressSpaceLimit = c.addressSpace;
  setup.descriptorLimit = c.descriptors;
  std::vector<std::string> note = {"--note", "x"};
  if (c.noteBytes > 0) {
    writeFile(root_ / "note.txt", std::string(c.noteBytes, 'n'));
    note = {"--note-file", (root_ / "note.txt").string()};
  }
  note.insert(note.end(), {file("report.pdf"), file("photo.png"), file("big.pdf")});
  Child child(command(note), environment(), setup);
  const ChildResult result = child.finish();
  EXPECT_THAT(result.status, ::testing::AnyOf(0, 1)) << result.standardError;
  if (result.status == 1) {
    EXPECT_THAT(result.standardError, HasSubstr(c.says));
  }
  EXPECT_THAT(result.standardError, Not(HasSubstr("terminate called")));
}

INSTANTIATE_TEST_SUITE_P(Reliability, LowLimitTest, ::testing::ValuesIn(kLowLimits),
                         nameOf<LowLimit>);

// A file deeper than PATH_MAX, named relative to a deep working directory, passed the check and
// then failed to copy by its absolute path.
TEST_F(ReliabilityTest, AFileWhosePathIsLongerThanPathMaxIsRefusedUpFront) {
  const std::string component(200, 'd');
  // The working directory stays below PATH_MAX, so that the child can enter it; the file lies
  // deeper still.
  fs::path workingDirectory = root_ / "cwd";
  while (workingDirectory.native().size() + component.size() + 1 < PATH_MAX - 1000)
    workingDirectory /= component;
  fs::create_directories(workingDirectory);
  fs::path relative;
  for (int i = 0; i < 6; ++i)
    relative /= component;
  {
    // Made step by step from an open directory: the whole path is too long for the system.
    int dir = ::open(workingDirectory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(::mkdirat(dir, component.c_str(), 0755), 0);
      const int next = ::openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(dir);
      dir = next;
      ASSERT_GE(dir, 0);
    }
    const int pdf = ::openat(dir, "deep.pdf", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(pdf, 0);
    ASSERT_EQ(::write(pdf, "%PDF-1.4\n", 9), 9);
    ::close(pdf);
    ::close(dir);
  }
  const ChildResult result =
      share({"--note", "x", (relative / "deep.pdf").string()}, {}, inFolder(workingDirectory));
  EXPECT_EQ(result.status, 2) << result.standardError;
  EXPECT_THAT(result.standardError, HasSubstr("longer than the system allows"));
  EXPECT_TRUE(fs::is_empty(tmp()));
  // The tree is cut in two halves short enough to be removed by path.
  ASSERT_EQ(::rename((workingDirectory / component).c_str(), (root_ / "deep").c_str()), 0);
}

// ---- Crash and concurrency

// Whole lines, each as the log facility writes them: a level prefix, a time stamp, a label and
// the message, and a line break.
bool isWholeLogLine(const std::string& line) {
  static const std::set<std::string> prefixes = {"E|*** ", "W|**  ", "I|*   ", "D|    ",
                                                 "T|    ", "U|*   ", "U|**  ", "?|    "};
  return line.size() > 30 && prefixes.contains(line.substr(0, 6)) && line[6] == ' ' &&
         line[17] == 'T' && line[26] == 'Z' &&
         line.substr(27).starts_with(" [TessaryShareExtension] ShareExtension");
}

TEST_F(ReliabilityTest, AfterKill9EveryLogLineWrittenBeforeIsInTheLogFileWhole) {
  constexpr int kCount = 4'000;
  std::vector<std::string> arguments = {"-Debug", "YES", "--note", "killed"};
  for (int i = 0; i < kCount; ++i) {
    writeFile(root_ / "cwd" / (std::to_string(i) + ".pdf"), "%PDF-1.4\n" + std::to_string(i));
    arguments.push_back(std::to_string(i) + ".pdf");
  }
  Child child(command(arguments), environment(), inFolder(root_ / "cwd"));
  // The log folder is where the program says it is.
  ASSERT_TRUE(child.waitForOutput("Using log folder path "));
  ASSERT_TRUE(child.waitForOutput("\n"));
  const auto folder = logFolderOf(child.output());
  ASSERT_TRUE(folder.has_value()) << child.output();
  const fs::path logFile = *folder / kLogFileName;
  // Kill it once the copies have begun.
  (void)waitUntil(
      [&logFile] { return readAll(logFile).find("ShareExtension: stored ") != std::string::npos; },
      kChildPatience);
  ::kill(child.pid(), SIGKILL);
  const ChildResult result = child.finish();
  ASSERT_EQ(result.status, 128 + SIGKILL) << "the post ended before the kill";

  const std::string content = readAll(logFile);
  EXPECT_TRUE(content.empty() || content.ends_with("\n")) << "the last line is torn";
  std::set<std::string> inFile;
  for (const std::string& line : lines(content)) {
    EXPECT_TRUE(isWholeLogLine(line)) << line;
    // The message, after the label "[TessaryShareExtension] ", as the screen line has it.
    if (const auto at = line.find("] ShareExtension"); at != std::string::npos)
      inFile.insert(line.substr(at + 2));
  }
  // In debug mode each record reaches standard error just before its file line, so only the
  // records that a thread was writing at the moment of the kill may be on the screen and not in
  // the file. Lines kept back in a buffer of the process would be lost by the thousand.
  std::size_t missing = 0;
  std::size_t onScreen = 0;
  for (const std::string& line : lines(result.standardError)) {
    const auto at = line.find("> ShareExtension");
    if (at == std::string::npos)
      continue;
    ++onScreen;
    missing += inFile.contains(line.substr(at + 2)) ? 0 : 1;
  }
  EXPECT_GT(onScreen, 0u);
  // Twice the global queue's eight workers and the main thread, each in the middle of a record.
  const std::size_t writers = 2 * 8 + 1;
  EXPECT_LE(missing, writers) << "of " << onScreen << " records on the screen";
}

// Whether a copy of the post has begun to fill its file in a package under `temporary`.
bool aCopyIsUnderWay(const fs::path& temporary) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(temporary, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->path().parent_path().filename() == "Files" && fs::file_size(it->path(), ignored) > 0 &&
        !ignored)
      return true;
  }
  return false;
}

// A PDF large enough that its copy is still running when a signal lands just after the copy's
// first bytes (a gibibyte: most of a second here).
fs::path writeLargePdf(const fs::path& path) {
  const std::string block = tessary::platform::testing::randomBytes(1 << 20, 3);
  std::ofstream out(path, std::ios::binary);
  out << "%PDF-1.4\n";
  for (int i = 0; i < 1024; ++i)
    out << block;
  return path;
}

// A job killed by its framework (SIGTERM), Ctrl+C on the terminal (SIGINT) and a terminal that
// closes (SIGHUP), while a large file is being copied: no package is left, half stored or not,
// and the parent sees the program killed by that signal.
TEST_F(ReliabilityTest, AStopSignalWhileStoringLeavesNoPackage) {
  // Made once, in the first run's folders, for every signal.
  const fs::path large = writeLargePdf(file("large.pdf"));
  struct stat before {};
  ASSERT_EQ(::stat(large.c_str(), &before), 0);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    freshRoot(name);
    Child child(command({"--note", "n", large.string()}), environment(), inFolder(root_ / "cwd"));
    ASSERT_TRUE(waitUntil([this] { return aCopyIsUnderWay(tmp()); }, kChildPatience));
    ::kill(child.pid(), signal);
    const ChildResult result = child.finish();

    ASSERT_EQ(result.status, 128 + signal) << "the post ended before the signal\n"
                                           << result.standardError;
    EXPECT_THAT(
        lines(result.standardError),
        ::testing::ElementsAre("tessary-share: stopped by " + name + ": nothing was handed over"));
    EXPECT_THAT(result.standardOutput, Not(HasSubstr(".tessary-package")));
    EXPECT_TRUE(temporaryFolderIsEmpty()) << "left: " << ::testing::PrintToString(snapshot(tmp()));
    EXPECT_FALSE(launchedAtAll());
    struct stat after {};
    ASSERT_EQ(::stat(large.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

// Ctrl+C is the compose sheet's while it asks (a cancel), and the post's once it stores.
TEST_F(ReliabilityTest, CtrlCOnTheTerminalWhileStoringLeavesNoPackage) {
  const fs::path large = writeLargePdf(file("large.pdf"));
  Child child(command({large.string()}), environment(), tessary::host::testing::onATerminal());
  ASSERT_TRUE(child.waitForScreen("Ctrl-C cancels")) << child.screen();
  child.type("a note\n\x04");
  ASSERT_TRUE(waitUntil([this] { return aCopyIsUnderWay(tmp()); }, kChildPatience));
  child.type("\x03");
  const ChildResult result = child.finish();
  ASSERT_EQ(result.status, 128 + SIGINT) << result.standardError;
  EXPECT_THAT(result.standardError, HasSubstr("tessary-share: stopped by SIGINT: nothing was "
                                              "handed over"));
  EXPECT_TRUE(temporaryFolderIsEmpty()) << "left: " << ::testing::PrintToString(snapshot(tmp()));
}

// The main application's program signals tessary-share first thing: the manifest is written by
// then, and the launch waits for the program a while. The package is handed over whole.
TEST_F(ReliabilityTest, AStopSignalOnceTheManifestIsWrittenLetsThePostFinish) {
  const fs::path program = root_ / "signaller";
  const std::string records = (root_ / "records").string();
  writeFile(program, "#!/bin/sh\nkill -TERM \"$PPID\"\nprintf '%s\\0' \"$#\" \"$@\" > '" + records +
                         "/'$$.part && mv '" + records + "/'$$.part '" + records + "/'$$\n");
  fs::permissions(program, fs::perms::owner_all);
  installApplication("\"" + program.string() + "\" %f");

  const ChildResult result = share({"--note", "n", file("big.pdf").string()});
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_THAT(result.standardError, Not(HasSubstr("stopped")));
  const fs::path package = packageOf(result);
  const nlohmann::json manifest = checkedManifest(package);
  ASSERT_FALSE(manifest.is_null());
  EXPECT_THAT(names(manifest), ::testing::ElementsAre("big.pdf"));
  EXPECT_THAT(launches(), SizeIs(1));
}

TEST_F(ReliabilityTest, ManyPostsAtOnceAllSucceedWithPackagesOfTheirOwn) {
  for (const int posts : {16, 64}) {
    SCOPED_TRACE(std::to_string(posts) + " posts");
    freshRoot(std::to_string(posts) + " posts");
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < posts; ++i) {
      children.push_back(std::make_unique<Child>(
          command({"--note", "post " + std::to_string(i), file("report.pdf"), file("photo.png"),
                   file("message.eml")}),
          environment(), inFolder(root_ / "cwd")));
    }
    std::set<std::string> packages, notes;
    for (auto& child : children) {
      const ChildResult result = child->finish();
      EXPECT_EQ(result.status, 0) << result.standardError;
      const fs::path package = packageOf(result, tmp());
      const nlohmann::json manifest = checkedManifest(package);
      EXPECT_EQ(names(manifest),
                (std::vector<std::string>{"report.pdf", "photo.png", "message.eml"}));
      packages.insert(package.string());
      notes.insert(manifest["note"]);
    }
    EXPECT_THAT(packages, SizeIs(posts));
    EXPECT_THAT(notes, SizeIs(posts));
    std::set<std::string> launched;
    for (const auto& arguments : launches(static_cast<std::size_t>(posts))) {
      ASSERT_THAT(arguments, SizeIs(2));
      launched.insert(arguments[1]);
    }
    EXPECT_EQ(launched, packages);
  }
}

// The log facility's own test has many threads write into a file it fakes. Here they write into a
// real file, through a hub, while another thread reads the file back, and another facility set up
// in the same folder rotates the file under them: the older facility's lines then land in the
// previous log file. Every record must be in one of the two files, once, whole.
TEST(LogReliabilityTest, ManyThreadsLoggingIntoARealFileWhileItIsReadAndRotated) {
  // Each lookup of the folder says where it is.
  ::testing::internal::CaptureStdout();
  tessary::log::ZkLog::setLogFolderPath(
      tessary::platform::URL::fileURL(fs::path(std::getenv("TMPDIR")) / "threads-log"));
  auto facility = std::make_shared<tessary::log::ZkLog>();
  ASSERT_TRUE(facility->hasLogFile());
  auto hub = std::make_shared<tessary::log::ZkLogHub>();
  hub->addHandler(facility);
  const tessary::log::ZkLogger logger(hub);

  constexpr int kThreads = 16;
  constexpr int kRecords = 300;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      const auto data = facility->dataOfCurrentLogFile();
      if (!data)
        continue;
      // A read may meet an append half way; every line before the last is whole.
      auto all = lines(*data);
      if (!data->ends_with('\n') && !all.empty())
        all.pop_back();
      for (const auto& line : all)
        torn += line.ends_with("|end") ? 0 : 1;
    }
  });
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r) {
        // Every tenth line is longer than a pipe's atomic write, so that a torn append would show.
        const std::string padding(r % 10 == 0 ? 70'000 : 100 + r, static_cast<char>('a' + t));
        logger.emit(r % 25 == 0 ? tessary::log::ZkLogLevel_warning : tessary::log::ZkLogLevel_info,
                    "thread " + std::to_string(t) + " record " + std::to_string(r) + " " + padding +
                        "|end");
        ++started;
      }
    });
  }
  while (started.load() < kThreads * kRecords / 2)
    std::this_thread::yield();
  const auto rotating = std::make_shared<tessary::log::ZkLog>();
  for (auto& thread : threads)
    thread.join();
  writing = false;
  reader.join();
  facility->shutdown();
  (void)::testing::internal::GetCapturedStdout();

  EXPECT_EQ(torn.load(), 0);
  std::set<std::string> seen;
  for (const fs::path& path :
       {facility->pathOfCurrentLogFile().path(), facility->pathOfPreviousLogFile().path()}) {
    for (const std::string& line : lines(readAll(path))) {
      ASSERT_THAT(line, AllOf(HasSubstr("] thread "), HasSubstr("|end"))) << line.substr(0, 200);
      const std::string record = line.substr(line.find("] thread ") + 2);
      EXPECT_TRUE(seen.insert(record).second) << "written twice: " << record.substr(0, 40);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// ---- Security

TEST_F(ReliabilityTest, HostileNamesStayInTheManifestAndNothingOutsideThePackageIsMade) {
  const std::vector<std::string> hostile = {
      "$(touch pwned).pdf", "`touch pwned`.pdf",      "-rf",         "--help.pdf",
      "a;rm -rf ~;.pdf",    "%f %u %F %U %%.pdf",     "..pdf",       "quote'\"\\.pdf",
      "new\nline.pdf",      "\xff\xfe not utf-8.pdf", "space .pdf ",
  };
  for (const std::string& name : hostile)
    fs::copy_file(file("report.pdf"), file(name));
  // The package's path, too, can be hostile: it lies inside $TMPDIR.
  // (A line break there would split the path printed on standard output.)
  const fs::path temporary = root_ / "tmp $(touch pwned) 'q\" %f \\ ;x";
  fs::create_directories(temporary);
  std::vector<std::string> arguments = {"--title", "../../x", "--note", "../../$(touch pwned)",
                                        "--"};
  for (const std::string& name : hostile)
    arguments.push_back(file(name).string());
  const auto before = snapshot(root_);

  const ChildResult result = share(arguments, {"TMPDIR=" + temporary.string()});
  ASSERT_EQ(result.status, 0) << result.standardError;
  const fs::path package = packageOf(result, temporary);
  const nlohmann::json manifest = checkedManifest(package);
  std::vector<std::string> expected;
  for (const std::string& name : hostile) {
    std::string text = name;
    if (text.starts_with("\xff\xfe"))
      text = "\xef\xbf\xbd\xef\xbf\xbd" + text.substr(2);
    expected.push_back(text);
  }
  EXPECT_EQ(names(manifest), expected);
  for (const auto& entry : manifest["files"]) {
    EXPECT_EQ(entry["title"], "../../x");
    EXPECT_TRUE(isStoredName(entry["filename"], "pdf")) << entry["filename"];
  }
  EXPECT_EQ(manifest["note"], "../../$(touch pwned)");
  // The main application gets the package, hostile path and all, as its one argument.
  EXPECT_EQ(launches()[0], (std::vector<std::string>{"1", package.string()}));

  // Nothing but the package, its private folder, the log files and the launch record is new;
  // nothing is changed or gone.
  const std::string packageFolder = fs::relative(package.parent_path(), root_).native();
  auto outsideThePackage = [&](std::map<std::string, std::string> tree) {
    std::erase_if(tree, [&](const auto& entry) {
      const std::string& path = entry.first;
      return path.starts_with(packageFolder) || path.starts_with("records") ||
             path.starts_with("data/Q4TZ7WD2KX.marlowen");
    });
    return tree;
  };
  EXPECT_EQ(outsideThePackage(snapshot(root_)), outsideThePackage(before));
}

TEST_F(ReliabilityTest, SecretsInTheNoteTitlesAndNamesNeverReachTheLogFile) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3";
  fs::copy_file(file("message.eml"), file("from carol@example.org.eml"));
  const ChildResult result =
      share({"-LogVerbose", "YES", "--note",
             "Log in with password: hunter2, ask bob@example.com, Authorization: Bearer " + token +
                 " and api_key=sk-live-12345",
             "--title", "secret: title-secret-42", file("report.pdf"), "--item",
             file("from carol@example.org.eml")});
  ASSERT_EQ(result.status, 0) << result.standardError;
  const auto folder = logFolderOf(result.standardOutput);
  ASSERT_TRUE(folder.has_value()) << result.standardOutput;
  const std::string log = readAll(*folder / kLogFileName);
  EXPECT_THAT(log, HasSubstr("ShareExtension manifest: "));
  for (const std::string& secret :
       {std::string("hunter2"), std::string("bob@example.com"), token, std::string("sk-live-12345"),
        std::string("title-secret-42"), std::string("carol@example.org")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  // The manifest itself keeps them: it is the user's own content, for the main application.
  const nlohmann::json manifest = checkedManifest(packageOf(result, tmp()));
  EXPECT_THAT(manifest["note"].get<std::string>(), HasSubstr("hunter2"));
}

}  // namespace
