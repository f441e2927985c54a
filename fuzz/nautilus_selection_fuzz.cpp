// The file manager's selection as a script receives it in two environment variables, of any
// bytes but NUL: nautilusSelection must never crash, and every path it returns has no NUL; one
// from a URI is absolute, one from the list of paths is a line of it exactly as given.
//
// The input's first byte says which variables are set (bit 0 the URIs, bit 1 the paths); the rest
// is the URIs' value, a NUL, and the paths' value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/FileManagerSelection.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "nautilusSelection: %s: \"%s\"\n", what, path.c_str());
  std::abort();
}

std::set<std::string_view> linesOf(std::string_view text) {
  std::set<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.insert(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t set = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view urisValue = rest.substr(0, nul);
  std::string_view pathsValue =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  pathsValue = pathsValue.substr(0, pathsValue.find('\0'));
  const std::optional<std::string_view> uris = set & 1 ? std::optional(urisValue) : std::nullopt;
  const std::optional<std::string_view> paths = set & 2 ? std::optional(pathsValue) : std::nullopt;

  const auto selection = tessary::desktop::nautilusSelection(uris, paths);
  if (!selection) {
    if (selection.error().message.empty())
      fail("refused without a reason", "");
    return 0;
  }
  const bool fromUris = uris && uris->find_first_not_of('\n') != std::string_view::npos;
  const std::set<std::string_view> given = linesOf(paths.value_or(""));
  for (const std::string& path : *selection) {
    if (path.empty())
      fail("an empty path", path);
    if (path.find('\0') != std::string::npos)
      fail("a path holds a NUL", path);
    if (fromUris && !path.starts_with('/'))
      fail("a path from a URI is not absolute", path);
    if (!fromUris && !given.contains(path))
      fail("a path that is not a line of the list as given", path);
  }
  return 0;
}
