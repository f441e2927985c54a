// Desktop entries and their Exec lines, in process. Two properties:
// - any text: parsing it and expanding its Exec line either fails with an error or yields
//   command lines whose every program name is non-empty text; it never crashes or hangs;
// - quoting round trip: the input split at NUL bytes into words, each written as the desktop
//   entry rules say (double quotes with \ before " ` $ \, %% for %, then the key file's escapes),
//   followed by %f, comes back as exactly those words and the package path; words that are not
//   UTF-8 give no Exec line at all, as the desktop reads none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/DesktopEntry.h"
#include "platform/Utf8.h"

namespace {

const tessary::platform::URL& package() {
  static const auto* url = new tessary::platform::URL(
      tessary::platform::URL::fileURL("/tmp/a b/'x\"%f.tessary-package"));
  return *url;
}

std::string execQuoted(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\';
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out + "\"";
}

std::string keyFileEscaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "desktop entry: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto entry = tessary::desktop::DesktopEntry::parse(input)) {
    if (auto commands =
            tessary::desktop::commandLinesFor(*entry, "/apps/x.desktop", {package()}, "de_DE")) {
      if (commands->empty())
        fail("an expanded Exec line gave no command");
      for (const auto& command : *commands) {
        if (command.empty())
          fail("a command without a program");
      }
    }
  }

  std::vector<std::string> words;
  std::string_view rest = input;
  while (true) {
    const std::size_t nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos)
      break;
    rest.remove_prefix(nul + 1);
  }
  std::string exec;
  for (const std::string& word : words)
    exec += execQuoted(word) + " ";
  exec += "%f";
  auto entry = tessary::desktop::DesktopEntry::parse(
      "[Desktop Entry]\nType=Application\nExec=" + keyFileEscaped(exec) + "\n");
  if (!entry)
    fail("the quoted entry does not parse: " + entry.error().message);
  auto commands = tessary::desktop::commandLinesFor(*entry, "/apps/x.desktop", {package()}, "C");
  if (!tessary::platform::isValidUtf8(exec)) {
    if (commands)
      fail("an Exec line that is not UTF-8 was expanded");
    return 0;
  }
  if (!commands)
    fail("the quoted Exec line does not expand: " + commands.error().message);
  std::vector<std::string> expected = words;
  expected.push_back(package().path().string());
  if (commands->size() != 1 || commands->front() != expected)
    fail("the words did not come back as they were");
  return 0;
}
