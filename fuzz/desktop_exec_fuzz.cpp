// The expansion of a desktop entry's Exec line with the files to share, on hostile entries:
// quoting and escapes of every kind, field codes anywhere, huge lines, ill-formed UTF-8, keys
// repeated, groups missing or out of order. Besides never crashing:
//
// - The file to share never changes how the line is read: expanding with the package's path must
//   give the same commands as expanding with a plain stand-in path, with the stand-in replaced by
//   the path. So the path arrives whole, as one argument when the code stands alone, however it
//   is quoted, spaced or escaped.
// - No file is dropped: of two files, both reach a program or neither does.
// - Where the Exec line has no quotes, no backslashes and no "%%", every "%" of it is a field
//   code, so no argument may hold a "%" that none of the expansions put there.
//
// The input is the path of the file, then the entry's text, then one byte: the path's length.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/DesktopEntry.h"

namespace {

using tessary::platform::URL;
using Commands = std::vector<std::vector<std::string>>;

// Paths no entry would hold by chance; inputs that hold them are left out of the comparison.
constexpr std::string_view kStandIn = "/tmp/Qz9Xw7.tessary-package";
constexpr std::string_view kSecond = "/tmp/Jv4Kp8.pdf";
constexpr std::string_view kLocale = "de_AT.UTF-8@euro";
const tessary::platform::Path kEntryPath = "/usr/share/applications/x.desktop";

void print(const Commands& commands) {
  for (const auto& command : commands) {
    std::fprintf(stderr, "  [");
    for (const auto& argument : command)
      std::fprintf(stderr, " \"%s\"", argument.c_str());
    std::fprintf(stderr, " ]\n");
  }
}

[[noreturn]] void fail(const char* what, const std::string& exec, const std::string& path,
                       const Commands& commands) {
  std::fprintf(stderr, "desktop entry: %s\n  Exec: \"%s\"\n  path: \"%s\"\n", what, exec.c_str(),
               path.c_str());
  print(commands);
  std::abort();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The path as a file URL keeps it, lexically normalised; that is the path the program must get.
URL fileURL(std::string bytes) {
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  return URL::fileURL("/tmp/" + bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const URL package = fileURL(in.ConsumeBytesAsString(in.ConsumeIntegral<std::uint8_t>()));
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto entry = tessary::desktop::DesktopEntry::parse(text);
  if (!entry)
    return 0;
  // Every accessor, for whatever the entry holds.
  (void)entry->isApplication();
  (void)entry->isHidden();
  (void)entry->localeString("Name", kLocale);
  (void)entry->localeString("Name", text.substr(0, 24));
  const std::string exec = entry->string("Exec").value_or("");

  const URL standIn = URL::fileURL(std::string(kStandIn));
  const URL second = URL::fileURL(std::string(kSecond));
  const URL link = *URL::parse("https://e.org/%f");
  const auto withPath =
      tessary::desktop::commandLinesFor(*entry, kEntryPath, {package, second, link}, kLocale);
  const auto withStandIn =
      tessary::desktop::commandLinesFor(*entry, kEntryPath, {standIn, second, link}, kLocale);
  if (withPath.hasValue() != withStandIn.hasValue())
    fail("the path decides whether the line can be read", exec, package.path(), {});
  if (!withPath)
    return 0;

  const std::string path = package.path().string();
  const bool plain = text.find("Qz9Xw7") == std::string::npos &&
                     text.find("Jv4Kp8") == std::string::npos &&
                     path.find("Qz9Xw7") == std::string::npos;
  if (plain) {
    const auto holds = [&](std::string_view part) {
      for (const auto& command : *withStandIn)
        for (const auto& argument : command)
          if (argument.find(part) != std::string::npos)
            return true;
      return false;
    };
    if (holds(kStandIn) != holds(kSecond))
      fail("one of two files is dropped", exec, std::string(kStandIn), *withStandIn);

    Commands expected = *withStandIn;
    for (auto& command : expected)
      for (auto& argument : command)
        argument = replaced(argument, kStandIn, path);
    if (expected != *withPath) {
      std::fprintf(stderr, "expected:\n");
      print(expected);
      fail("the path changes how the line is read", exec, path, *withPath);
    }
  }

  // The stand-in, the entry's path, Icon and Name hold no "%" of their own, the link one.
  // A "%" that ends the line has no code after it and is kept as it is.
  const bool onlyCodes = exec.find_first_of("'\"\\") == std::string::npos &&
                         exec.find("%%") == std::string::npos && !exec.ends_with('%');
  const bool valuesPlain =
      entry->string("Icon").value_or("").find('%') == std::string::npos &&
      entry->localeString("Name", kLocale).value_or("").find('%') == std::string::npos;
  if (onlyCodes && valuesPlain) {
    for (const auto& command : *withStandIn)
      for (const auto& argument : command)
        if (argument.find('%') != std::string::npos &&
            argument.find("e.org/%f") == std::string::npos)
          fail("a field code is left in an argument", exec, std::string(kStandIn), *withStandIn);
  }
  return 0;
}
