/*
 * Checks the two parts of the desktop sheet that need no window: building its rows and finding its
 * helper. The first lookup test lays out real files under a fresh directory for each case and asks
 * the default Env. The second replaces the Env's answer, to show that the lookup depends on that
 * answer and on nothing it reads from the disk itself.
 */
#include "host/DesktopSheet.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/TestDirectory.h"

namespace tessary::host {
namespace {

namespace fs = std::filesystem;

TEST(DesktopComposeSheetTest, RowsCarryTheFileOnlyForFilesAndShareWhatThePostKeeps) {
  const std::vector<ItemPreview> items = {
      {.title = std::nullopt,
       .attachments = {{.fate = AttachmentPreview::Fate::file,
                        .name = "report.pdf",
                        .kind = "PDF document",
                        .size = 591,
                        .reason = ""},
                       {.fate = AttachmentPreview::Fate::ignored,
                        .name = "https://x.test/",
                        .kind = "link",
                        .size = std::nullopt,
                        .reason = "a link is only shared together with a single file"}}},
      {.title = "second",
       .attachments = {{.fate = AttachmentPreview::Fate::link,
                        .name = "https://y.test/",
                        .kind = "link",
                        .size = std::nullopt,
                        .reason = ""}}},
  };
  const std::vector<std::vector<fs::path>> paths = {{"/files/report.pdf", ""}, {""}};
  const auto rows = sheetRows(items, paths);
  // Rows are flat and keep the order of the items: item 0 gives rows 0 and 1, item 1 gives row 2.
  // The ignored link still has its row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "report.pdf");
  EXPECT_EQ(rows[0].kind, "PDF document");
  EXPECT_EQ(rows[0].size, 591u);
  EXPECT_EQ(rows[0].path, "/files/report.pdf");
  EXPECT_TRUE(rows[0].shared);
  // The empty path skips the MIME guess as well, so both fields keep their empty default.
  EXPECT_EQ(rows[1].path, "");
  EXPECT_EQ(rows[1].mime, "");
  EXPECT_FALSE(rows[1].shared);
  EXPECT_EQ(rows[1].reason, "a link is only shared together with a single file");
  // A link that rides along with its item's file is shared.
  EXPECT_TRUE(rows[2].shared);
  EXPECT_EQ(rows[2].path, "");
}

// Only places relative to the program count: a program whose folders hold no helper has none,
// whatever the machine it was built on holds.
TEST(DesktopComposeSheetTest, TheHelperIsFoundBesideTheProgramOrInItsInstalledFolder) {
  const fs::path installed = fs::path("usr") / "bin";
  // Relative like `installed`, so that each case can be laid out below its own root.
  const fs::path libexec = installed / kSheetFolderFromProgram;
  struct Case {
    const char* name;
    std::vector<fs::path> executables;  // below the case's root
    std::vector<fs::path> plainFiles;
    std::vector<fs::path> folders;
    fs::path expected;  // below the root; empty: none
  } cases[] = {
      {"none", {}, {}, {}, ""},
      {"installed", {libexec / "tessary-share-sheet"}, {}, {}, libexec / "tessary-share-sheet"},
      {"beside the program, as built",
       {installed / "tessary-share-sheet"},
       {},
       {},
       installed / "tessary-share-sheet"},
      {"beside comes first",
       {installed / "tessary-share-sheet", libexec / "tessary-share-sheet"},
       {},
       {},
       installed / "tessary-share-sheet"},
      {"not executable", {}, {libexec / "tessary-share-sheet"}, {}, ""},
      {"a folder of that name", {}, {}, {libexec / "tessary-share-sheet"}, ""},
  };
  const auto make = [](const fs::path& path, fs::perms perms) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before the permissions change. fs::permissions() replaces the whole mode, which leaves the
    // plain files without any execute bit.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = platform::testing::freshTestDirectory();
    // Needed even where a case puts nothing beside the program: a kSheetFolderFromProgram that
    // starts with ".." is resolved through this folder, which must exist for that.
    fs::create_directories(root / installed);
    for (const auto& path : c.executables)
      make(root / path, fs::perms::owner_all);
    for (const auto& path : c.plainFiles)
      make(root / path, fs::perms::owner_read | fs::perms::owner_write);
    // Folders usually carry execute bits too, so this case would catch a lookup that looked at the
    // permission bits alone.
    for (const auto& path : c.folders)
      fs::create_directories(root / path);
    const auto found =
        findSheetProgram(platform::Env::Default(), root / installed / "tessary-share");
    // An empty `expected` has to be tested before it is joined to the root, as the joined path
    // would no longer be empty. The other side is normalised because findSheetProgram() returns
    // its match that way.
    if (c.expected.empty())
      EXPECT_EQ(found, std::nullopt);
    else
      EXPECT_EQ(found, (root / c.expected).lexically_normal());
  }
  EXPECT_EQ(findSheetProgram(platform::Env::Default(), ""), std::nullopt);
}

// The lookup asks its Env, and nothing else, what may be run: here an Env that knows a helper no
// disk holds.
TEST(DesktopComposeSheetTest, TheHelperIsWhatItsEnvCallsExecutable) {
  const fs::path installed =
      (fs::path("/nowhere/bin") / kSheetFolderFromProgram / "tessary-share-sheet")
          .lexically_normal();
  class ExecutablesEnv final : public platform::EnvWrapper {
   public:
    explicit ExecutablesEnv(fs::path executable)
        : EnvWrapper(platform::Env::Default()), executable_(std::move(executable)) {}
    // Notes each question before answering it, so refused candidates are recorded too. Both the
    // note and the comparison use the normal form, since the lookup asks with the ".." still in
    // the path.
    bool isExecutableFile(const platform::Path& path) override {
      asked.push_back(path.lexically_normal());
      return path.lexically_normal() == executable_;
    }
    std::vector<platform::Path> asked;

   private:
    fs::path executable_;
  } env(installed);
  EXPECT_EQ(findSheetProgram(env, "/nowhere/bin/tessary-share"), installed);
  // The exact list fixes the order, the program's own folder first, and shows that no third place
  // is asked about.
  EXPECT_EQ(env.asked,
            (std::vector<platform::Path>{"/nowhere/bin/tessary-share-sheet", installed}));
}

}  // namespace
}  // namespace tessary::host
