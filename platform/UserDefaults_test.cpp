/*
 * Checks how UserDefaults locates its settings file, turns stored values into booleans, refuses
 * unusable files and puts command-line values above the file. The store derives its path from the
 * main bundle, which is shared state, so the fixture saves the bundle before a test and restores
 * it afterwards. Tests with file content choose a bundle first and then write to the path the
 * store reports, since a later change of bundle would move the path. Tests of arguments and
 * threads use a path meant not to exist, so that only overrides can supply a value.
 */
#include "platform/UserDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/Bundle.h"

namespace tessary::platform {
namespace {

using ::testing::ElementsAre;

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Holding the shared pointer keeps the earlier bundle alive while a test installs others, so
  // TearDown can still copy it back.
  void SetUp() override { saved_ = mainBundle(); }
  void TearDown() override { setMainBundle(*saved_); }

  static void useBundle(std::optional<std::string> identifier) {
    Bundle bundle;
    bundle.bundleIdentifier = std::move(identifier);
    setMainBundle(bundle);
  }
  // Call useBundle before this, because the path is worked out from the bundle at this moment. A
  // failed ASSERT leaves only this helper, not the calling test, which then goes on with the
  // failure recorded.
  void writeSettings(UserDefaults& defaults, std::string_view json) {
    const Path file = defaults.settingsFile();
    ASSERT_FALSE(Env::Default().createDirectory(file.parent_path(), true));
    ASSERT_FALSE(Env::Default().writeFile(file, json));
  }

 private:
  std::shared_ptr<const Bundle> saved_;
};

TEST_F(UserDefaultsTest, SettingsFileIsNamedAfterTheBundle) {
  // The store is built before either bundle is set: both expectations hold only if the path is
  // worked out at each call rather than in the constructor.
  UserDefaults defaults;
  useBundle("a.b.ShareExtension");
  EXPECT_EQ(defaults.settingsFile(),
            xdgConfigHome(Env::Default()) / "a.b.ShareExtension" / "defaults.json");
  useBundle(std::nullopt);
  EXPECT_EQ(defaults.settingsFile(),
            xdgConfigHome(Env::Default()) / Env::Default().processName() / "defaults.json");
}

TEST_F(UserDefaultsTest, BoolValuesOfTheFile) {
  useBundle("com.example.bools");
  UserDefaults defaults;
  writeSettings(defaults, R"({
    "True": true, "False": false, "One": 1, "Zero": 0, "Half": 0.5,
    "Yes": "YES", "yes": "yes", "No": "NO", "Word": "maybe", "Null": null
  })");
  // 0.5 is true because numbers are compared with 0.0 as doubles, not truncated first. "maybe" is
  // no boolean word and null is no boolean, number or string, so both end as false, as does the
  // key that the file lacks.
  const std::pair<const char*, bool> cases[] = {
      {"True", true},  {"False", false}, {"One", true},     {"Zero", false},
      {"Half", true},  {"Yes", true},    {"yes", true},     {"No", false},
      {"Word", false}, {"Null", false},  {"Absent", false},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(defaults.boolForKey(key), expected) << key;
}

// A relative HOME gives no settings folder. The store once read "<bundle>/defaults.json" in the
// current directory instead, so whoever could write there could turn on debug output.
TEST_F(UserDefaultsTest, WithoutAUsableHomeNoFileOfTheCurrentDirectoryIsRead) {
  // Hides XDG_CONFIG_HOME so that a value set on the machine running the test cannot supply a
  // usable folder and bypass the relative home.
  struct RelativeHome final : EnvWrapper {
    RelativeHome() : EnvWrapper(Env::Default()) {}
    std::optional<std::string> environmentVariable(std::string_view name) override {
      if (name == "XDG_CONFIG_HOME")
        return std::nullopt;
      return EnvWrapper::environmentVariable(name);
    }
    Path homeDirectory() override { return "relative/home"; }
  } env;
  useBundle("com.example.planted");
  const Path here = Env::Default().temporaryDirectory() / "settings-current-directory";
  ASSERT_FALSE(Env::Default().createDirectory(here / "com.example.planted", true));
  ASSERT_FALSE(Env::Default().writeFile(here / "com.example.planted" / "defaults.json",
                                        R"({"Debug": true})"));
  // The current directory belongs to the whole process. The lookup has to run while it points at
  // the planted file, and its result is kept in a variable so that the directory is restored
  // before any expectation is checked.
  const Path saved = std::filesystem::current_path();
  std::filesystem::current_path(here);
  UserDefaults defaults(env);
  const bool debug = defaults.boolForKey("Debug");
  std::filesystem::current_path(saved);
  EXPECT_TRUE(defaults.settingsFile().empty());
  EXPECT_FALSE(debug) << "a settings file of the current directory was read";
}

// Collects what the store writes to standard error.
class StandardErrorRecordingEnv final : public EnvWrapper {
 public:
  StandardErrorRecordingEnv() : EnvWrapper(Env::Default()) {}
  // Each call adds one element holding its own copy of the text, so the size of the list is the
  // number of writes.
  void writeToStandardError(std::string_view text) override { written.emplace_back(text); }
  std::vector<std::string> written;
};

// A file nested deep once overflowed the stack; one with a list beside a true "Debug"
// turned debug mode on. Either way the file is the user's mistake: it is ignored, and said so once.
TEST_F(UserDefaultsTest, UnusableFilesCountAsEmptyWithOneWarning) {
  useBundle("com.example.broken");
  struct Case {
    const char* what;
    std::string content;
    const char* warning;  // none for a file that is merely empty
  };
  // Several contents carry a true "Debug", so accepting them by mistake would show up as true. The
  // sizes pick the check that refuses: the 400,000-deep case is 800,011 bytes, under the limit of
  // 1,048,576, and so reaches the nesting check, while the padding of 2,097,152 characters fails
  // on size before that. "[true]" is only one level deep, passes the nesting check, parses, and is
  // refused for not being an object.
  const Case cases[] = {
      {.what = "empty", .content = "", .warning = nullptr},
      {.what = "white space", .content = " \n", .warning = nullptr},
      {.what = "malformed", .content = "{\"Debug\": true", .warning = "not valid JSON"},
      {.what = "a list", .content = "[true]", .warning = "not a JSON object"},
      {.what = "a plain value", .content = "true", .warning = "not a JSON object"},
      {.what = "a nested value beside a good one",
       .content = R"({"Debug": true, "List": [true]})",
       .warning = "holds an array or an object"},
      {.what = "nested 400,000 deep",
       .content = "{\"Debug\": " + std::string(400'000, '[') + std::string(400'000, ']') + "}",
       .warning = "holds an array or an object"},
      // Read afresh at every lookup, a file of 200 MB once took half a minute of every run.
      {.what = "larger than settings can need",
       .content = R"({"Debug": true, "Pad": ")" + std::string(2 << 20, 'a') + "\"}",
       .warning = "larger than 1 MiB"},
      {.what = "brackets inside strings are text",
       .content = R"({"Debug": "[[{", "Other": "}]]"})",
       .warning = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag that silences repeated warnings belongs to the store, so each case needs a new
    // store, and a new recorder to count from zero.
    StandardErrorRecordingEnv env;
    UserDefaults defaults(env);
    writeSettings(defaults, c.content);
    EXPECT_FALSE(defaults.boolForKey("Debug"));
    if (c.warning) {
      ASSERT_THAT(env.written, ::testing::SizeIs(1));
      EXPECT_THAT(env.written[0], ::testing::HasSubstr(c.warning));
      EXPECT_THAT(env.written[0], ::testing::HasSubstr(defaults.settingsFile().string()));
    } else {
      EXPECT_THAT(env.written, ::testing::IsEmpty());
    }
  }
}

TEST_F(UserDefaultsTest, CommandLineValuesWinOverTheFileAndEditsAreSeen) {
  useBundle("com.example.layers");
  UserDefaults defaults;
  writeSettings(defaults, R"({"Debug": true, "LogVerbose": true})");
  EXPECT_TRUE(defaults.boolForKey("Debug"));
  defaults.setOverride("Debug", false);
  EXPECT_FALSE(defaults.boolForKey("Debug"));
  EXPECT_TRUE(defaults.boolForKey("LogVerbose"));
  // The same store must see this edit without being rebuilt. The new content also drops "Debug",
  // so once the override is removed neither layer holds that key and the lookup gives false.
  writeSettings(defaults, R"({"LogVerbose": false})");
  EXPECT_FALSE(defaults.boolForKey("LogVerbose"));
  defaults.removeOverride("Debug");
  EXPECT_FALSE(defaults.boolForKey("Debug"));
}

TEST_F(UserDefaultsTest, ApplyArgumentsTakesOutTheSettingPairs) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> left;
    std::vector<std::pair<std::string, bool>> settings;
  };
  // In the first case the pair is skipped, "a.pdf" moves down to slot 1 and argc falls from 4 to
  // 2. A repeated key keeps its last value. "-n" is too short and "-debug" lacks the capital that
  // a key must start with; in "--Debug" the text after the first dash starts with another dash.
  const Case cases[] = {
      {{"prog", "-Debug", "YES", "a.pdf"}, {"prog", "a.pdf"}, {{"Debug", true}}},
      {{"prog", "a.pdf", "-LogVerbose", "true", "-Debug", "no"},
       {"prog", "a.pdf"},
       {{"LogVerbose", true}, {"Debug", false}}},
      {{"prog", "-Debug", "1", "-Debug", "0"}, {"prog"}, {{"Debug", false}}},
      // Not a setting pair: left for the program's own parser.
      {{"prog", "-Debug", "maybe"}, {"prog", "-Debug", "maybe"}, {}},
      {{"prog", "-Debug"}, {"prog", "-Debug"}, {}},
      {{"prog", "-n", "1"}, {"prog", "-n", "1"}, {}},
      {{"prog", "-debug", "YES"}, {"prog", "-debug", "YES"}, {}},
      {{"prog", "--Debug", "YES"}, {"prog", "--Debug", "YES"}, {}},
      {{"prog", "--", "-Debug", "YES"}, {"prog", "--", "-Debug", "YES"}, {}},
      {{"-Debug", "YES"}, {"-Debug", "YES"}, {}},  // argv[0] is the program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    UserDefaults defaults(Env::Default(), "/nonexistent/defaults.json");
    // applyArguments takes writable char pointers, so the strings are copied out of the const
    // case. The copies must outlive argv, which only points into them.
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (auto& argument : storage)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(c.arguments.size());
    defaults.applyArguments(argc, argv.data());
    // The vector keeps its original length; only the first argc entries are arguments after
    // compaction.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc), c.left);
    EXPECT_EQ(argv[argc], nullptr);
    for (const auto& [key, value] : c.settings) {
      // Presence is checked separately because boolForKey also gives false for an absent key,
      // which would hide a lost "no" or "0".
      ASSERT_TRUE(defaults.objectForKey(key).has_value()) << key;
      EXPECT_EQ(defaults.boolForKey(key), value) << key;
    }
    if (c.settings.empty()) {
      EXPECT_FALSE(defaults.objectForKey("Debug").has_value());
    }
  }
}

TEST_F(UserDefaultsTest, LookupsAndOverridesFromManyThreads) {
  UserDefaults defaults(Env::Default(), "/nonexistent/defaults.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, as the loop changes it while earlier threads run.
    // Each thread writes its own key and reads its neighbour's; that result is discarded because
    // it depends on timing.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        defaults.setOverride("Key" + std::to_string(t), i % 2 == 0);
        (void)defaults.boolForKey("Key" + std::to_string((t + 1) % 4));
      }
    });
  }
  // Joining first makes the final read well defined: each key has a single writer, so its last
  // write decides the value.
  for (auto& thread : threads)
    thread.join();
  EXPECT_FALSE(defaults.boolForKey("Key0"));  // the last value written was for i = 499
}

}  // namespace
}  // namespace tessary::platform
