#include "host/native/Request.h"

#include <algorithm>
#include <array>
#include <set>

#include "host/native/Framing.h"
#include "platform/Utf8.h"

namespace tessary::native {

namespace {

using nlohmann::json;

// A message of a reply is cut to this many bytes: a tessary-share that writes megabytes of
// warnings must not make a reply the browser refuses.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} * 1024;

RequestError refuse(std::string message) {
  return RequestError{std::move(message)};
}

// A file name that names a file directly inside a folder, and nothing else.
bool isBareName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// "scheme:rest", the scheme a letter followed by letters, digits, "+", "-" or ".", and something
// after the colon. A path or a bare word is not a link: it would be shared as a file.
bool hasScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size())
    return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  return std::ranges::all_of(url.substr(0, colon), [](const char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string shortened(std::string_view message) {
  if (message.size() <= kMaxMessageBytes)
    return platform::makeValidUtf8(message);
  // Cutting may split a character; the repair turns its remains into one U+FFFD.
  return platform::makeValidUtf8(message.substr(0, kMaxMessageBytes)) + "…";
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return values;
  }();
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=')
      return std::nullopt;  // "x=y=" or similar
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      const int value = kValues[static_cast<unsigned char>(text[i + j])];
      if (value < 0)
        return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    group <<= 6 * padding;
    // The bits that padding drops must be zero, so that every text has one meaning.
    if ((padding == 1 && (group & 0xff)) || (padding == 2 && (group & 0xffff)))
      return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (padding < 2)
      out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1)
      out += static_cast<char>(group & 0xff);
  }
  return out;
}

std::variant<Request, RequestError> parseRequest(std::string_view body) {
  if (!platform::isValidUtf8(body))
    return refuse("the request is not valid UTF-8");
  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded())
    return refuse("the request is not valid JSON");
  if (!request.is_object())
    return refuse("the request is not a JSON object");
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string())
    return refuse("the request has no \"type\"");

  std::set<std::string> allowed = {"type"};
  if (*type == "share")
    allowed.insert({"file", "data", "name", "url", "title", "note"});
  else if (*type != "ping" && *type != "version")
    return refuse("unknown request type \"" + type->get<std::string>() + "\"");
  for (const auto& [key, value] : request.items()) {
    if (!allowed.contains(key))
      return refuse("unknown field \"" + key + "\" in a " + type->get<std::string>() + " request");
    if (!value.is_string())
      return refuse("\"" + key + "\" must be a string");
    // A NUL cannot pass as a program argument; it would cut the text short.
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
      return refuse("\"" + key + "\" holds a NUL character");
  }
  if (*type == "ping")
    return Request{PingRequest{}};
  if (*type == "version")
    return Request{VersionRequest{}};

  ShareRequest share;
  auto take = [&](const char* key, std::optional<std::string>& into) {
    if (const auto it = request.find(key); it != request.end())
      into = it->get<std::string>();
  };
  take("file", share.file);
  take("name", share.name);
  take("url", share.url);
  take("title", share.title);
  take("note", share.note);
  if (const auto it = request.find("data"); it != request.end()) {
    share.data = decodeBase64(it->get_ref<const std::string&>());
    if (!share.data)
      return refuse("\"data\" is not base64");
  }

  if (share.file && share.data)
    return refuse("a share names a \"file\" or its \"data\", not both");
  if (!share.file && !share.data && !share.url)
    return refuse("a share names a \"file\", \"data\" or a \"url\"");
  if (share.file && !share.file->starts_with('/'))
    return refuse("\"file\" must be an absolute path: \"" + *share.file + "\"");
  if (share.data && !share.name)
    return refuse("\"data\" needs the file's \"name\"");
  if (share.name && !share.data)
    return refuse("\"name\" belongs to \"data\"");
  if (share.name && !isBareName(*share.name))
    return refuse("\"name\" must be a file name without a folder: \"" + *share.name + "\"");
  if (share.url && !hasScheme(*share.url))
    return refuse("\"url\" must be a URL with a scheme, such as https:, not \"" + *share.url +
                  "\"");
  return Request{std::move(share)};
}

std::string errorReply(std::string_view message) {
  return dump(json{{"type", "error"}, {"message", shortened(message)}});
}

std::string outcomeReply(int status, const std::optional<std::string>& package,
                         std::string_view message) {
  json reply{{"type", "outcome"}, {"status", status}, {"message", shortened(message)}};
  reply["package"] = package ? json(shortened(*package)) : json(nullptr);
  return dump(reply);
}

std::string pongReply() {
  return dump(json{{"type", "pong"}});
}

std::string versionReply(std::string_view version) {
  return dump(json{{"type", "version"}, {"version", std::string(version)}});
}

}  // namespace tessary::native
