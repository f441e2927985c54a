/*
 * Answers questions about MIME types from two sources. The canonical name and the preferred
 * extension come from the shared-mime-info files, read through Env from the user's mime folder and
 * then the system's. Guessing, subclass tests and descriptions call GIO, which each of them
 * fetches through gio() and does without when it is null. Names are checked before they become
 * part of a file path.
 */
#include "desktop/SharedMimeInfo.h"

#include <cstddef>
#include <vector>

#include "desktop/Gio.h"

namespace tessary::desktop {

using platform::Env;
using platform::Path;

namespace {

// GIO once it is loaded, or null when it cannot be.
const Gio* gio() {
  return loadGio().gio;
}

std::optional<std::string> taken(const Gio& functions, char* text) {
  return takeGioString(functions, text);
}

// "media/subtype" with no other slash and no component a path could climb with.
bool isMIMETypeName(std::string_view mimeType) {
  const std::size_t slash = mimeType.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == mimeType.size() ||
      mimeType.find('/', slash + 1) != std::string_view::npos)
    return false;
  // An embedded NUL would cut the name short where it is passed on with c_str(), as
  // mimeTypeDescription does.
  if (mimeType.find('\0') != std::string_view::npos)
    return false;
  const std::string_view media = mimeType.substr(0, slash), subtype = mimeType.substr(slash + 1);
  // "../x" would otherwise become mime/../x.xml, outside the mime folder.
  return media != "." && media != ".." && subtype != "." && subtype != "..";
}

std::vector<Path> mimeFolders(Env& env) {
  // The order is the precedence: callers stop at the first folder that answers, so the user's data
  // comes before the system's.
  std::vector<Path> folders = {xdgDataHome(env) / "mime"};
  for (const Path& folder : xdgDataDirs(env))
    folders.push_back(folder / "mime");
  return folders;
}

}  // namespace

std::optional<std::string> canonicalMIMEType(Env& env, std::string_view mimeType) {
  if (!isMIMETypeName(mimeType))
    return std::nullopt;
  const std::vector<Path> folders = mimeFolders(env);
  // All folders are searched for a definition before any aliases file is opened, so a definition
  // in a system folder wins over an alias in the user's.
  for (const Path& folder : folders) {
    if (env.readFile(folder / (std::string(mimeType) + ".xml")))
      return std::string(mimeType);
  }
  // mime/aliases: "alias canonical", one pair a line.
  for (const Path& folder : folders) {
    auto aliases = env.readFile(folder / "aliases");
    if (!aliases)
      continue;
    std::string_view rest = *aliases;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // The last line may lack its newline; find then gives npos and the whole rest is consumed,
      // which ends the loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && line.substr(0, space) == mimeType)
        return std::string(line.substr(space + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> guessMIMEType(std::string_view fileName, std::string_view head) {
  const Gio* functions = gio();
  if (functions == nullptr)
    return std::nullopt;
  // A string_view need not end in a NUL, so the name is copied before GIO gets it as a C string.
  const std::string name(fileName);
  int uncertain = 0;
  auto contentType = taken(
      *functions, functions->contentTypeGuess(name.empty() ? nullptr : name.c_str(),
                                              reinterpret_cast<const unsigned char*>(head.data()),
                                              head.size(), &uncertain));
  if (!contentType)
    return std::nullopt;
  // On Linux a content type is a MIME type; the conversion only makes that explicit.
  return taken(*functions, functions->contentTypeGetMimeType(contentType->c_str()));
}

bool mimeTypeIsA(std::string_view mimeType, std::string_view other) {
  const Gio* functions = gio();
  if (functions == nullptr)
    return mimeType == other;
  return functions->contentTypeIsA(std::string(mimeType).c_str(), std::string(other).c_str()) != 0;
}

std::optional<std::string> mimeTypeDescription(std::string_view mimeType) {
  // GIO describes a type it does not know as "<type> type"; that says nothing.
  if (!canonicalMIMEType(Env::Default(), mimeType))
    return std::nullopt;
  const Gio* functions = gio();
  if (functions == nullptr)
    return std::nullopt;
  return taken(*functions, functions->contentTypeGetDescription(std::string(mimeType).c_str()));
}

std::optional<std::string> preferredExtensionForMIMEType(Env& env, std::string_view mimeType) {
  // Definitions are filed under canonical names, so an alias is resolved first.
  const std::optional<std::string> canonical = canonicalMIMEType(env, mimeType);
  if (!canonical)
    return std::nullopt;
  for (const Path& folder : mimeFolders(env)) {
    auto definition = env.readFile(folder / (*canonical + ".xml"));
    if (!definition)
      continue;
    constexpr std::string_view kGlob = "<glob pattern=\"";
    std::string_view rest = *definition;
    for (std::size_t at = rest.find(kGlob); at != std::string_view::npos; at = rest.find(kGlob)) {
      rest.remove_prefix(at + kGlob.size());
      const std::string_view pattern = rest.substr(0, rest.find('"'));
      // "*.tar.gz" gives "tar.gz". "*." is too short, "*.[ch]" is a wildcard beyond the first
      // star, and "&" would start an XML entity that is not decoded here.
      if (pattern.size() > 2 && pattern.starts_with("*.") &&
          pattern.substr(2).find_first_of("*?[]&/") == std::string_view::npos)
        return std::string(pattern.substr(2));
    }
    // The user's definition of a type replaces the system's.
    return std::nullopt;
  }
  // Reached when an alias names a type that no folder defines.
  return std::nullopt;
}

}  // namespace tessary::desktop
