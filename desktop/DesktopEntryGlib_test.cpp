// Our reader and Exec expansion against the desktop's own library, on every desktop entry of this
// machine and on the fuzzers' corpora: the key file as GKeyFile reads it, and the programs a
// launch starts as GDesktopAppInfo starts them. Where we differ on purpose the comparison is left
// out, each with its reason below.
#include "desktop/DesktopEntryGlib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "desktop/DesktopEntry.h"

namespace tessary::desktop {

using platform::URL;

namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

constexpr const char* kLocale = "de_AT.UTF-8@euro";
const char* const kLocales[] = {kLocale, "de_DE", "de", "sr_RS@latin", "pt_BR.UTF-8", "C", "fr"};
const char* const kBooleans[] = {"Hidden", "NoDisplay", "Terminal", "DBusActivatable"};

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string shown(const Commands& commands) {
  std::string out;
  for (const auto& command : commands) {
    out += "[";
    for (const auto& argument : command)
      out += " \"" + argument + "\"";
    out += " ]";
  }
  return out;
}

// The field codes of an Exec line as GLib finds them: every "%" and the character after it,
// wherever it stands ("%%" is a "%").
std::set<char> codesAsGlibFindsThem(std::string_view exec) {
  std::set<char> codes;
  for (std::size_t i = 0; i + 1 < exec.size(); ++i) {
    if (exec[i] == '%') {
      codes.insert(exec[i + 1]);
      ++i;
    }
  }
  return codes;
}

// Whether a field code stands inside quotes or after a backslash, where the Desktop Entry rules
// allow none.
bool hasQuotedCode(std::string_view exec) {
  char quote = 0;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '\\' && quote != '\'') {
      if (i + 2 < exec.size() && exec[i + 1] == '%' && exec[i + 2] != '%')
        return true;
      ++i;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '%' && i + 1 < exec.size()) {
      if (quote != 0 && exec[i + 1] != '%')
        return true;
      ++i;
    }
  }
  return false;
}

// Why the launches of `entry` are left out of the comparison, none when they are compared.
std::optional<std::string> deliberateDifference(const DesktopEntry& entry) {
  const std::string exec = entry.string("Exec").value_or("");
  // GLib wraps such a program in a terminal emulator; ours starts the program itself, as the
  // main application is no terminal program.
  if (entry.boolean("Terminal"))
    return "Terminal=true";
  // GLib pastes the shell-quoted value into the line before splitting it, so in quotes a path
  // with a space splits in two ('%f') or keeps quote characters ("%f"), and after a backslash its
  // opening quote becomes text. We give the value itself in double quotes, and take a code in
  // single quotes or after a backslash for text.
  if (hasQuotedCode(exec))
    return "a field code in quotes or after a backslash";
  // GLib still gives the folder (%d %D) or the bare name (%n %N) of a file, and counts the file as
  // taken; the Desktop Entry rules deprecate them and we remove them, so the application gets the
  // package itself.
  const std::set<char> codes = codesAsGlibFindsThem(exec);
  for (const char code : {'d', 'D', 'n', 'N'}) {
    if (codes.count(code) != 0)
      return "a deprecated field code";
  }
  // GLib gives "--icon" and an empty name; the Desktop Entry rules want nothing for no icon.
  if (codes.count('i') != 0 && entry.localeString("Icon", kLocale).value_or("").empty())
    return "%i with an empty Icon";
  // GLib pastes " %f" after the text of a line that takes no file, where a "#" comment swallows
  // it; we always give the file (platform/DesktopEntry.cpp).
  bool takesFiles = false;
  for (const char code : {'f', 'F', 'u', 'U'})
    takesFiles = takesFiles || codes.count(code) != 0;
  if (auto words = splitCommandLine(exec + " appended");
      !takesFiles && words && words->back() != "appended")
    return "a comment where GLib pastes the file";
  return std::nullopt;
}

class DesktopEntryGlibTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No D-Bus activation (GLib would ask the session bus first) and no GVfs.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::unsetenv("LANGUAGE");
    ::setenv("LC_ALL", kLocale, 1);
    // Programs that entries of the corpora name, made on demand: GLib takes no entry whose
    // program is missing.
    fs::create_directories(programs());
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (programs().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    fs::create_directories(entries());
  }

  static fs::path programs() { return fs::path(::getenv("TMPDIR")) / "programs"; }
  static fs::path entries() { return fs::path(::getenv("TMPDIR")) / "entries"; }

  // A program of that name on PATH, when the name is bare.
  static void provide(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos || program.size() > 200)
      return;
    auto found = findProgram(program, ::getenv("PATH"));
    if (!found || found->has_value())
      return;
    writeBytes(programs() / program, "#!/bin/sh\n");
    ::chmod((programs() / program).c_str(), 0755);
  }

  // Compares everything for the entry `text`, found at `file`.
  void compare(const std::string& text, const fs::path& file, bool provideItsPrograms) {
    const GlibKeyFile reference(text);
    auto entry = DesktopEntry::parse(text);
    ASSERT_EQ(entry.hasValue(), reference.isDesktopEntry())
        << (entry ? "GKeyFile refuses what we read" : entry.error().message);
    if (!entry)
      return;
    std::set<std::string> translated;
    for (const std::string& key : reference.keys()) {
      EXPECT_EQ(entry->string(key), reference.string(key)) << "the key " << key;
      if (const auto open = key.find('['); open != std::string::npos)
        translated.insert(key.substr(0, open));
    }
    for (const std::string& key : translated) {
      for (const char* locale : kLocales)
        EXPECT_EQ(entry->localeString(key, locale), reference.localeString(key, locale))
            << key << " in " << locale;
    }
    for (const char* key : kBooleans)
      EXPECT_EQ(entry->boolean(key), reference.boolean(key)) << key;

    if (!entry->isApplication())
      return;
    if (auto why = deliberateDifference(*entry)) {
      ++deliberate;
      return;
    }
    const std::string exec = entry->string("Exec").value_or("");
    if (provideItsPrograms) {
      if (auto words = splitCommandLine(exec))
        provide(words->front());
      provide(entry->string("TryExec").value_or(""));
    }
    // GLib takes no entry whose program is missing; the lookup leaves those out as well.
    if (auto words = splitCommandLine(exec)) {
      auto found = findProgram(words->front(), ::getenv("PATH"));
      if (!found || !found->has_value())
        return;
    }
    const URL package = URL::fileURL("/tmp/a b/it's \"x\" $HOME %f.tessary-package");
    const URL second = URL::fileURL("/tmp/second file.pdf");
    for (const std::vector<URL>& urls : {std::vector<URL>{package}, {package, second}}) {
      std::vector<std::string> uris;
      for (const URL& url : urls)
        uris.push_back(url.absoluteString());
      std::string why;
      const auto expected = glibCommandLines(file, uris, why);
      const auto commands = commandLinesFor(*entry, file, urls, kLocale);
      ASSERT_EQ(commands.hasValue(), expected.has_value())
          << "Exec=" << exec << "\n  GLib: " << (expected ? shown(*expected) : why)
          << "\n  ours: " << (commands ? shown(*commands) : commands.error().message);
      if (commands) {
        EXPECT_EQ(*commands, *expected) << "Exec=" << exec << "\n  GLib: " << shown(*expected)
                                        << "\n  ours: " << shown(*commands);
        ++launches;
      }
    }
  }

  static inline int deliberate = 0;
  static inline int launches = 0;
};

TEST_F(DesktopEntryGlibTest, EntriesOfThisMachineReadAsTheDesktopReadsThem) {
  int compared = 0;
  for (const char* folder : {"/usr/share/applications", "/usr/local/share/applications"}) {
    if (!fs::is_directory(folder))
      continue;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.path().extension() != ".desktop" || !item.is_regular_file())
        continue;
      SCOPED_TRACE(item.path().string());
      compare(readBytes(item.path()), item.path(), false);
      ++compared;
    }
  }
  std::cout << "compared " << compared << " installed entries, " << launches << " launches, "
            << deliberate << " left out on purpose\n";
}

// The inputs of the desktop_entry fuzzer are entries; those of desktop_exec end in the length of
// the path they begin with (FuzzedDataProvider takes integers from the end).
TEST_F(DesktopEntryGlibTest, FuzzCorporaReadAsTheDesktopReadsThem) {
  // TESSARY_FUZZ_CORPORA names another folder of corpora, such as one that a fuzzing run grew.
  const char* other = ::getenv("TESSARY_FUZZ_CORPORA");
  const fs::path corpora = other && *other ? other : TESSARY_FUZZ_CORPORA;
  int compared = 0;
  for (const char* target : {"desktop_entry", "desktop_exec"}) {
    ASSERT_TRUE(fs::is_directory(corpora / target));
    for (const auto& item : fs::directory_iterator(corpora / target)) {
      SCOPED_TRACE(item.path().string());
      std::string text = readBytes(item.path());
      if (std::string_view(target) == "desktop_exec" && !text.empty()) {
        const std::size_t pathLength = static_cast<unsigned char>(text.back());
        text.pop_back();
        text.erase(0, std::min(pathLength, text.size()));
      }
      const fs::path file = entries() / (item.path().filename().string() + ".desktop");
      writeBytes(file, text);
      compare(text, file, true);
      ++compared;
    }
  }
  std::cout << "compared " << compared << " corpus inputs, " << launches << " launches, "
            << deliberate << " left out on purpose\n";
}

}  // namespace
}  // namespace tessary::desktop
