#include "host/Attachments.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <set>

namespace tessary::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Fate = AttachmentPreview::Fate;

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(std::getenv("TMPDIR")) /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path folder_;
};

TEST_F(AttachmentsTest, ExistingPathsAreFilesAndTextWithASchemeIsALink) {
  const fs::path pdf = write("report.pdf", "%PDF-1.4");
  const fs::path odd = write("caf\xe9 2024:draft.pdf", "12345");

  auto file = resolveAttachment(pdf.string());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->path, pdf);
  EXPECT_EQ(file->size, 8u);
  EXPECT_FALSE(file->link);

  // A name that is not UTF-8 and contains a colon is still the file it names.
  auto oddFile = resolveAttachment(odd.string());
  ASSERT_TRUE(oddFile) << oddFile.error().message;
  EXPECT_EQ(oddFile->path, odd.string());

  auto fileURL = resolveAttachment("file://" + pdf.string());
  ASSERT_TRUE(fileURL) << fileURL.error().message;
  EXPECT_EQ(fileURL->path, pdf);

  for (const char* text : {"https://example.com/a?b=c", "mailto:someone@example.com"}) {
    auto link = resolveAttachment(text);
    ASSERT_TRUE(link) << link.error().message;
    ASSERT_TRUE(link->link);
    EXPECT_EQ(link->link->absoluteString(), text);
    EXPECT_TRUE(link->path.empty());
  }
}

TEST_F(AttachmentsTest, RelativePathsBecomeAbsolute) {
  write("relative.pdf", "x");
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  auto file = resolveAttachment("relative.pdf");
  fs::current_path(before);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->path, folder_ / "relative.pdf");
}

TEST_F(AttachmentsTest, WhatCannotBeSharedIsAnErrorThatNamesIt) {
  const fs::path unreadable = write("secret.pdf", "x");
  ::chmod(unreadable.c_str(), 0);
  fs::create_directories(folder_ / "folder");
  const fs::path fifo = folder_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = folder_ / "dangling.pdf";
  fs::create_symlink(folder_ / "moved-away.pdf", dangling);

  struct Case {
    std::string argument;
    const char* problem;
  };
  std::vector<Case> cases = {
      {(folder_ / "missing.pdf").string(), "no such file, and not a URL"},
      {"report.pdf", "no such file, and not a URL"},
      {"", "names nothing"},
      {(folder_ / "folder").string(), "is a directory"},
      {fifo.string(), "not a regular file"},
      {"file://" + (folder_ / "missing.pdf").string(), "No such file"},
      // A link that is there names a file, even when what it points to is gone.
      {dangling.string(), "No such file"},
  };
  if (::geteuid() != 0)  // root reads everything
    cases.push_back({unreadable.string(), "cannot be read: Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto resolved = resolveAttachment(c.argument);
    ASSERT_FALSE(resolved);
    EXPECT_THAT(resolved.error().message, HasSubstr(c.problem));
    EXPECT_THAT(resolved.error().message, HasSubstr("\"" + printable(c.argument) + "\""));
    EXPECT_EQ(resolved.error().code, 0) << "the attachment is at fault, not the system";
  }

  // The first bad attachment of any item fails the whole request.
  auto items = resolveItems({{std::nullopt, {"https://example.com"}},
                             {std::nullopt, {(folder_ / "missing.pdf").string()}}});
  ASSERT_FALSE(items);
  EXPECT_THAT(items.error().message, HasSubstr("missing.pdf"));
}

// A descriptor is shared only when it is a regular file open for reading; every other kind is
// refused by name, never reopened by its path.
TEST_F(AttachmentsTest, ADescriptorMustBeARegularFileOpenForReading) {
  const fs::path pdf = write("report.pdf", "%PDF-1.4 descriptor");
  fs::create_directories(folder_ / "folder");
  int sockets[2], pipeEnds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const int folder = ::open((folder_ / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int writeOnly = ::open(pdf.c_str(), O_WRONLY | O_CLOEXEC);
  const int pathOnly = ::open(pdf.c_str(), O_PATH | O_CLOEXEC);
  const int closed = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(closed);
  const std::pair<int, const char*> refused[] = {
      {folder, "is a directory"}, {sockets[0], "is a socket"},
      {pipeEnds[0], "is a pipe"}, {writeOnly, "is not opened for reading"},
      {pathOnly, "O_PATH"},       {closed, "is not an open descriptor"},
  };
  for (const auto& [fd, problem] : refused) {
    SCOPED_TRACE(problem);
    auto resolved = resolveDescriptor({fd});
    ASSERT_FALSE(resolved);
    EXPECT_THAT(resolved.error().message, HasSubstr(problem));
    EXPECT_THAT(resolved.error().message, HasSubstr("--fd " + std::to_string(fd)));
  }

  // A file deleted after it was opened is still there through the descriptor, under its name.
  const int readable = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
  const int readWrite = ::open(pdf.c_str(), O_RDWR | O_CLOEXEC);
  fs::remove(pdf);
  auto resolved = resolveDescriptor({readable});
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->name, "report.pdf");
  EXPECT_EQ(resolved->size, 19u);
  std::ifstream reopened(resolved->path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reopened), {}), "%PDF-1.4 descriptor");
  auto named = resolveDescriptor({readWrite, "Scan.pdf"});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->name, "Scan.pdf");

  for (const int fd : {sockets[0], sockets[1], pipeEnds[0], pipeEnds[1], folder, writeOnly,
                       pathOnly, readable, readWrite})
    ::close(fd);
}

// The open that checks a file is its only look-up: one per file for the whole command line.
TEST_F(AttachmentsTest, EachFileIsOpenedOnceThroughTheEnv) {
  struct CountingEnv : platform::EnvWrapper {
    CountingEnv() : EnvWrapper(platform::Env::Default()) {}
    platform::Expected<std::uintmax_t> checkRegularFile(const fs::path& path) override {
      opened.push_back(path);
      return EnvWrapper::checkRegularFile(path);
    }
    std::vector<fs::path> opened;
  } env;
  write("a.pdf", "%PDF-1.4");
  const fs::path b = write("b.pdf", "%PDF-1.4");
  const fs::path saved = fs::current_path();
  fs::current_path(folder_);
  auto items = resolveItems(
      {{std::nullopt, {"a.pdf", "https://example.com"}}, {std::nullopt, {"file://" + b.string()}}},
      env);
  fs::current_path(saved);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ((*items)[0].attachments[0].path, folder_ / "a.pdf");
  EXPECT_EQ((*items)[0].attachments[0].size, 8u);
  EXPECT_EQ((*items)[1].attachments[0].path, b);
  // Text is tried as a path first: an existing path is a file, whatever it looks like.
  EXPECT_THAT(env.opened, ::testing::ElementsAre(fs::path("a.pdf"), fs::path("https://example.com"),
                                                 fs::path("file://" + b.string()), b));
}

// Out of descriptors, the check once answered "cannot be read", a usage error: the same command
// works once descriptors are free again. The check takes no descriptor now, so a shortage of them
// refuses nothing; a shortage the system reports for the look-up itself says the system was short.
TEST_F(AttachmentsTest, ADescriptorShortageIsNotTheAttachmentsFault) {
  const fs::path pdf = write("report.pdf", "%PDF-1.4");
  // With descriptors to spare, the same file is a good attachment and a missing one fails as
  // missing. These runs also let a sanitizer check each call's object once while it can: its
  // check of an object's type needs a pipe, and finding no descriptor for one it would take the
  // object for a wrong one.
  ASSERT_TRUE(resolveAttachment(pdf.string()));
  const auto missing = resolveAttachment((folder_ / "missing.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 0);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free number is the next one open() would answer: no room for it.
  const int free = ::dup(STDIN_FILENO);
  ASSERT_GE(free, 0);
  ::close(free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto resolved = resolveAttachment(pdf.string());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->size, 8u);

  for (const int shortage : {EMFILE, ENFILE, ENOMEM}) {
    SCOPED_TRACE(shortage);
    struct ShortEnv : platform::EnvWrapper {
      explicit ShortEnv(int errnum) : EnvWrapper(platform::Env::Default()), error(errnum) {}
      platform::Expected<std::uintmax_t> checkRegularFile(const fs::path& path) override {
        return platform::Error::posix(error, "cannot open \"" + path.string() + "\"");
      }
      int error;
    } env(shortage);
    auto refused = resolveAttachment(pdf.string(), env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, shortage);
    EXPECT_THAT(refused.error().message, HasSubstr(std::strerror(shortage)));
    EXPECT_THAT(refused.error().message, HasSubstr("cannot check"));
  }
}

// A provider that declares a fixed set of types and conforms to exactly those.
class DeclaredProvider : public platform::ItemProvider {
 public:
  explicit DeclaredProvider(std::vector<std::string> types) : types_(std::move(types)) {}
  std::vector<std::string> registeredTypeIdentifiers() const override { return types_; }
  bool hasItemConformingToTypeIdentifier(std::string_view type) const override {
    return std::find(types_.begin(), types_.end(), type) != types_.end();
  }
  std::optional<std::string> suggestedName() const override { return std::nullopt; }
  void loadFileRepresentation(const std::string&, FileCompletion) override {}
  void loadItem(const std::string&, ItemCompletion) override {}

 private:
  std::vector<std::string> types_;
};

TEST(AttachmentPreviewTest, FollowsTheExtensionsRulesForFilesAndLinks) {
  // Kinds are the content-type database's descriptions, here untranslated.
  ::setenv("LANGUAGE", "C", 1);
  const std::vector<std::string> pdf = {"com.adobe.pdf"}, png = {"public.png", "public.image"},
                                 eml = {"com.apple.mail.email"}, link = {"public.url"},
                                 text = {"public.plain-text"},
                                 pdfImage = {"public.image", "com.adobe.pdf"};
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> attachments;
    std::vector<Fate> fates;
    std::vector<std::string> kinds;
    std::string reason;  // of the ignored ones
  };
  const Case cases[] = {
      {"a link rides along with the item's one file",
       {pdf, link},
       {Fate::file, Fate::link},
       {"PDF document", "link"},
       ""},
      {"two files leave the link out",
       {pdf, eml, link},
       {Fate::file, Fate::file, Fate::ignored},
       {"PDF document", "email message", "link"},
       "this item has 2 files"},
      {"two links leave both out",
       {png, link, link},
       {Fate::file, Fate::ignored, Fate::ignored},
       {"PNG image", "link", "link"},
       "this item has 2"},
      {"a link alone is left out", {link}, {Fate::ignored}, {"link"}, "this item has none"},
      {"other kinds are left out",
       {text},
       {Fate::ignored},
       {"plain text document"},
       "only PDFs, images and mail messages"},
      {"the first matching kind wins", {pdfImage}, {Fate::file}, {"PDF document"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Item item;
    std::vector<std::shared_ptr<platform::ItemProvider>> providers;
    for (const auto& types : c.attachments) {
      Attachment attachment;
      attachment.argument = "x";
      if (types == link)
        attachment.link = platform::URL::parse("https://example.com");
      else
        attachment.path = "/somewhere/file";
      item.attachments.push_back(attachment);
      providers.push_back(std::make_shared<DeclaredProvider>(types));
    }
    const auto previews = previewItems({item}, {providers});
    ASSERT_EQ(previews.size(), 1u);
    ASSERT_EQ(previews[0].attachments.size(), c.fates.size());
    for (std::size_t i = 0; i < c.fates.size(); ++i) {
      const auto& preview = previews[0].attachments[i];
      EXPECT_EQ(preview.fate, c.fates[i]) << i;
      EXPECT_EQ(preview.kind, c.kinds[i]) << i;
      if (preview.fate == Fate::ignored)
        EXPECT_THAT(preview.reason, HasSubstr(c.reason)) << i;
      else
        EXPECT_EQ(preview.reason, "") << i;
    }
  }
}

TEST(PrintableTest, KeepsTextAndDefusesTerminalControls) {
  EXPECT_EQ(printable("Café report.pdf"), "Café report.pdf");
  EXPECT_EQ(printable("a\x1b[2Jb\nc\td\x7f"), "a?[2Jb?c?d?");
  EXPECT_EQ(printable("csi\xc2\x9b"
                      "2J"),
            "csi?2J");
  EXPECT_EQ(printable("caf\xe9"), "caf\xef\xbf\xbd");
}

TEST(FormatSizeTest, UsesDecimalUnits) {
  const std::pair<std::uintmax_t, const char*> cases[] = {
      {0, "0 bytes"},     {1, "1 byte"},       {999, "999 bytes"},
      {1000, "1.0 kB"},   {12345, "12.3 kB"},  {999949, "999.9 kB"},
      {999950, "1.0 MB"}, {3100000, "3.1 MB"}, {5000000000, "5.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(formatSize(bytes), text) << bytes;
}

// The user's decimal point, in a real German locale: the system's, or one made for the test.
TEST(FormatSizeTest, FollowsTheLocalesDecimalPoint) {
  const std::string folder = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                             "/locales-" + std::to_string(::getpid());
  const auto german = [] {
    try {
      return std::locale("de_DE.UTF-8").name() == "de_DE.UTF-8";
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!german()) {
    std::filesystem::create_directories(folder);
    const std::string make = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
      GTEST_SKIP() << "no de_DE.UTF-8 locale, and localedef cannot make one";
    ::setenv("LOCPATH", folder.c_str(), 1);
  }
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(formatSize(1796), "1,8 kB");
  EXPECT_EQ(formatSize(999), "999 bytes");
  ::setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(formatSize(1796), "1.8 kB");
  ::unsetenv("LC_ALL");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary::host
