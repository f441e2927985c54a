#include "platform/URL.h"

#include <cctype>

namespace platform {
namespace {

bool isUnreservedInPath(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' ||
         c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

std::string percentEncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreservedInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

URL URL::fileURL(std::filesystem::path path) {
  auto value = std::make_shared<Value>();
  value->isFile = true;
  value->text = "file://" + percentEncodePath(path.string());
  value->path = std::move(path);
  return URL(std::move(value));
}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':')
    return std::nullopt;
  std::string scheme(text.substr(0, i));
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "file") {
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return fileURL(percentDecode(rest));
  }
  auto value = std::make_shared<Value>();
  value->text = std::string(text);
  return URL(std::move(value));
}

std::string URL::lastPathComponent() const {
  std::string whole = value_->isFile ? value_->path.string() : value_->text;
  while (whole.size() > 1 && whole.back() == '/')
    whole.pop_back();
  const std::size_t slash = whole.rfind('/');
  return slash == std::string::npos || whole == "/" ? whole : whole.substr(slash + 1);
}

URL URL::appending(std::string_view component) const {
  URL url = fileURL(value_->path / std::filesystem::path(std::string(component)));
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

}  // namespace platform
