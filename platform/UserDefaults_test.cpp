#include "platform/UserDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/Bundle.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = mainBundle(); }
  void TearDown() override { setMainBundle(*saved_); }

  static void useBundle(std::optional<std::string> identifier) {
    Bundle bundle;
    bundle.bundleIdentifier = std::move(identifier);
    setMainBundle(bundle);
  }
  void writeSettings(UserDefaults& defaults, std::string_view json) {
    const Path file = defaults.settingsFile();
    ASSERT_FALSE(Env::Default().createDirectory(file.parent_path(), true));
    ASSERT_FALSE(Env::Default().writeFile(file, json));
  }

 private:
  std::shared_ptr<const Bundle> saved_;
};

TEST_F(UserDefaultsTest, SettingsFileIsNamedAfterTheBundle) {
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
    "Yes": "YES", "yes": "yes", "No": "NO", "Word": "maybe", "Null": null, "List": [true]
  })");
  const std::pair<const char*, bool> cases[] = {
      {"True", true},  {"False", false}, {"One", true},   {"Zero", false},
      {"Half", true},  {"Yes", true},    {"yes", true},   {"No", false},
      {"Word", false}, {"Null", false},  {"List", false}, {"Absent", false},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(defaults.boolForKey(key), expected) << key;
}

TEST_F(UserDefaultsTest, UnusableFilesCountAsEmpty) {
  useBundle("com.example.broken");
  UserDefaults defaults;
  for (const char* content : {"", "{not json", "[true]", "true"}) {
    writeSettings(defaults, content);
    EXPECT_FALSE(defaults.boolForKey("Debug")) << content;
    EXPECT_FALSE(defaults.objectForKey("Debug").has_value()) << content;
  }
  std::filesystem::remove(defaults.settingsFile());
  EXPECT_FALSE(defaults.boolForKey("Debug"));
}

TEST_F(UserDefaultsTest, CommandLineValuesWinOverTheFileAndEditsAreSeen) {
  useBundle("com.example.layers");
  UserDefaults defaults;
  writeSettings(defaults, R"({"Debug": true, "LogVerbose": true})");
  EXPECT_TRUE(defaults.boolForKey("Debug"));
  defaults.setOverride("Debug", false);
  EXPECT_FALSE(defaults.boolForKey("Debug"));
  EXPECT_TRUE(defaults.boolForKey("LogVerbose"));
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
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (auto& argument : storage)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(c.arguments.size());
    defaults.applyArguments(argc, argv.data());
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc), c.left);
    EXPECT_EQ(argv[argc], nullptr);
    for (const auto& [key, value] : c.settings) {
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
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        defaults.setOverride("Key" + std::to_string(t), i % 2 == 0);
        (void)defaults.boolForKey("Key" + std::to_string((t + 1) % 4));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_FALSE(defaults.boolForKey("Key0"));  // the last value written was for i = 499
}

}  // namespace
}  // namespace platform
