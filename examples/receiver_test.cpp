// The example receiver must tell a sound package from a broken one, or the demo proves nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each file in `files` gets the same seven bytes, "content". A directory left under the same name
// is reused without being emptied, so every case needs a name of its own.
fs::path makePackage(const std::string& name, const std::string& manifest,
                     const std::vector<std::string>& files) {
  // TMPDIR must be set, since a path cannot be built from a null pointer.
  const fs::path package = fs::path(std::getenv("TMPDIR")) / (name + ".tessary-package");
  fs::create_directories(package / "Files");
  // An empty manifest means no Info.json at all, so "no-manifest" meets the missing-file check and
  // not the parser.
  if (!manifest.empty())
    std::ofstream(package / "Info.json") << manifest;
  for (const auto& file : files)
    std::ofstream(package / "Files" / file) << "content";
  return package;
}

TEST(ExampleReceiverTest, ChecksTheManifestAgainstTheFiles) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> files;
    int status;
    const char* says;
  };
  // "../Info.json" in "escaping-name" would resolve to the manifest, which exists, so only the
  // check of the name itself can reject it.
  const Case cases[] = {
      {"sound",
       R"({"files": [{"filename": "a.pdf", "name": "report.pdf", "url": "https://x.test"}],
           "note": "hi"})",
       {"a.pdf"},
       0,
       "The package is sound."},
      {"empty", R"({"files": [], "note": ""})", {}, 0, "(none)"},
      {"missing-file",
       R"({"files": [{"filename": "gone.pdf"}], "note": ""})",
       {},
       1,
       "Files/gone.pdf does not exist"},
      {"escaping-name",
       R"({"files": [{"filename": "../Info.json"}], "note": ""})",
       {},
       1,
       "is not a plain file name"},
      {"not-json", "{\"files\": [", {}, 1, "Info.json does not parse"},
      {"no-manifest", "", {}, 1, "no Info.json"},
      {"no-note", R"({"files": []})", {}, 1, "\"note\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = makePackage(c.name, c.manifest, c.files);
    const auto result = tessary::host::testing::runChild({RECEIVER_PROGRAM, package.string()}, {});
    // Problems are part of the report on standard output, so a wrong status prints the receiver's
    // own reasons.
    EXPECT_EQ(result.status, c.status) << result.standardOutput;
    EXPECT_THAT(result.standardOutput, HasSubstr(c.says));
  }
}

TEST(ExampleReceiverTest, WantsExactlyOneArgument) {
  // The program is the first element, so these give argc 1 and 3, either side of the accepted 2.
  // "a" and "b" need not exist: the count is checked before any path.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{RECEIVER_PROGRAM},
        std::vector<std::string>{RECEIVER_PROGRAM, "a", "b"}}) {
    const auto result = tessary::host::testing::runChild(arguments, {});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.standardError, HasSubstr("exactly one argument"));
  }
}

}  // namespace
