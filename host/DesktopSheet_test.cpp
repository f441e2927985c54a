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
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "report.pdf");
  EXPECT_EQ(rows[0].kind, "PDF document");
  EXPECT_EQ(rows[0].size, 591u);
  EXPECT_EQ(rows[0].path, "/files/report.pdf");
  EXPECT_TRUE(rows[0].shared);
  EXPECT_EQ(rows[1].path, "");
  EXPECT_EQ(rows[1].mime, "");
  EXPECT_FALSE(rows[1].shared);
  EXPECT_EQ(rows[1].reason, "a link is only shared together with a single file");
  // A link that rides along with its item's file is shared.
  EXPECT_TRUE(rows[2].shared);
  EXPECT_EQ(rows[2].path, "");
}

TEST(DesktopComposeSheetTest, TheHelperBesideTheInstalledProgramComesFirst) {
  const fs::path root = platform::testing::freshTestDirectory();
  const auto executable = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const fs::path program = root / "usr" / "bin" / "tessary-share";
  const fs::path installed = root / "usr" / "libexec" / "tessary-share" / "tessary-share-sheet";
  const fs::path built = executable(root / "build" / "tessary-share-sheet");
  std::ofstream(root / "not-executable") << "";

  EXPECT_EQ(findSheetProgram(program, built), built);
  EXPECT_EQ(findSheetProgram(program, root / "not-executable"), std::nullopt);
  EXPECT_EQ(findSheetProgram(program, ""), std::nullopt);
  executable(installed);
  EXPECT_EQ(findSheetProgram(program, built), installed);
  EXPECT_EQ(findSheetProgram("", built), built);
}

}  // namespace
}  // namespace tessary::host
