/*
 * Turns text into URL values and paths into file URLs. read() checks the scheme, then the whole
 * text for forbidden characters, and passes the decoded path of a file URL to fileURL(), which
 * encodes it afresh; such a URL therefore gets a normalized text, while other URLs keep theirs as
 * given. The text and path sit in a shared block that is not changed once a URL holds it, so a
 * copy with another scope still shares them.
 */
#include "platform/URL.h"

#include <cctype>
#include <cerrno>

namespace tessary::platform {
namespace {

// "/" stays as it is so that separators survive. "%" is not in the set: a literal one must become
// %25, or decoding would take it for the start of an escape.
bool isUnreservedInPath(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' ||
         c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

std::string percentEncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, because a negative char from a byte above 0x7F would give a negative index into
  // kHex.
  for (unsigned char c : path) {
    if (isUnreservedInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space, 0x20, gives "2" and "0", so "/a b" becomes "/a%20b".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Decodes once, from left to right, and keeps a "%" without two hex digits as it stands:
// "100%25/%zz" gives "100%/%zz".
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

URL URL::fileURL(std::filesystem::path path) {
  auto value = std::make_shared<Value>();
  value->isFile = true;
  value->text = "file://" + percentEncodePath(path.string());
  // Moved only after the text has been made from it.
  value->path = std::move(path);
  return URL(std::move(value));
}

namespace {

Error refused(std::string reason) {
  return Error{std::string(kPosixErrorDomain), EINVAL, std::move(reason)};
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  auto url = read(text);
  if (!url)
    return std::nullopt;
  return std::move(url).value();
}

Expected<URL> URL::read(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return refused(std::string(kNoScheme));
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':')
    return refused(std::string(kNoScheme));
  // Covers the whole text, host and path included. The cast keeps bytes from 0x80 up, which may be
  // negative as char, from counting as control characters.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refused("a URL cannot hold white space, line breaks or control characters");
  }
  const std::string scheme = lowerCased(text.substr(0, i));
  if (scheme == "file") {
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string host = lowerCased(rest.substr(0, slash));
      if (!host.empty() && host != "localhost")
        return refused("a file URL must name a file of this computer (file:///path), not of \"" +
                       std::string(rest.substr(0, slash)) + "\"");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    // Without "//" the path is what follows "file:", and it may not be one: "file:notes.txt"
    // would name a file of whatever folder the program runs in, and its own text would read as
    // a file of the machine "notes.txt".
    if (!rest.starts_with('/'))
      return refused("the path of a file URL must be absolute (file:///path)");
    // Decoded only after the check for a leading slash, so "file:%2Ftmp" is refused although it
    // would decode to "/tmp".
    std::string path = percentDecode(rest);
    if (path.find('\0') != std::string::npos)
      return refused("the path of a file URL cannot hold a NUL byte (%00)");
    return fileURL(std::move(path));
  }
  auto value = std::make_shared<Value>();
  value->text = std::string(text);
  return URL(std::move(value));
}

std::string URL::lastPathComponent() const {
  std::string whole = value_->isFile ? value_->path.string() : value_->text;
  // "/tmp/a/" gives "a"; the size check leaves one slash, so the root yields "/" and not an empty
  // name.
  while (whole.size() > 1 && whole.back() == '/')
    whole.pop_back();
  const std::size_t slash = whole.rfind('/');
  return slash == std::string::npos || whole == "/" ? whole : whole.substr(slash + 1);
}

URL URL::appending(std::string_view component) const {
  URL url = fileURL(value_->path / std::filesystem::path(std::string(component)));
  // fileURL() starts without a scope, so it has to be carried over for the new URL to be reached
  // through the same access.
  url.scope_ = scope_;
  return url;
}

URL URL::withSecurityScope(std::shared_ptr<SecurityScope> scope) const {
  URL url = *this;
  url.scope_ = std::move(scope);
  return url;
}

bool URL::startAccessingSecurityScopedResource() const {
  return scope_ ? scope_->startAccessing() : false;
}

void URL::stopAccessingSecurityScopedResource() const {
  if (scope_)
    scope_->stopAccessing();
}

}  // namespace tessary::platform
