/*
 * Turns the text of a file manager's two variables into a list of paths. nautilusSelection splits
 * the URI text into lines, then checks and decodes them one by one, giving up at the first that is
 * not a local file. The path text is split the same way but taken as it stands, and only when the
 * URI text holds no line.
 */
#include "desktop/FileManagerSelection.h"

#include "platform/URL.h"

namespace tessary::desktop {
namespace {

// The non-empty lines of `text`, without their line breaks.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty())
      result.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// Only `text` is folded, and only its ASCII letters, so `prefix` must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

platform::Error unsupported(std::string_view uri, std::string_view why) {
  return platform::Error{
      std::string(platform::kCocoaErrorDomain), 0,
      "cannot share \"" + std::string(uri) + "\" from the file manager: " + std::string(why)};
}

}  // namespace

platform::Expected<std::vector<std::string>> nautilusSelection(
    std::optional<std::string_view> selectedUris, std::optional<std::string_view> selectedPaths) {
  std::vector<std::string> paths;
  // URIs that are nothing but line breaks count as none, and the paths are used.
  if (selectedUris && !lines(*selectedUris).empty()) {
    for (const std::string_view uri : lines(*selectedUris)) {
      if (!startsWithIgnoringCase(uri, "file://"))
        return unsupported(uri, "only files on this computer can be shared");
      // URL::read refuses another machine's file and a path with a NUL byte, with the reason.
      const auto url = platform::URL::read(uri);
      if (!url)
        return unsupported(uri, url.error().message);
      if (!url->isFileURL() || url->path().empty())
        return unsupported(uri, "not a file URI");
      std::string path = url->path().string();
      paths.push_back(std::move(path));
    }
    return paths;
  }
  if (selectedPaths) {
    for (const std::string_view path : lines(*selectedPaths))
      paths.emplace_back(path);
  }
  return paths;
}

}  // namespace tessary::desktop
