// The main() of every test program. Before any test runs it points HOME, TMPDIR and the XDG base
// directories at a fresh folder of its own, so that no test reads or writes the real user's
// files, and removes that folder afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessary-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path root = pattern;
  const std::pair<const char*, const char*> layout[] = {
      {"HOME", "home"},
      {"TMPDIR", "tmp"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_CACHE_HOME", "home/.cache"},
  };
  for (const auto& [variable, folder] : layout) {
    std::filesystem::create_directories(root / folder);
    setenv(variable, (root / folder).c_str(), 1);
  }
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
