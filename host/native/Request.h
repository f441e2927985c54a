#pragma once

// What the extensions ask of the host, and what it answers. A request is a JSON object:
//
//   {"type": "ping"}                     answered {"type": "pong"}
//   {"type": "version"}                  answered {"type": "version", "version": "0.1.0"}
//   {"type": "share", ...}               answered with the outcome (below)
//
// A share names one item: "file" (an absolute path to a regular file) or "data" (the bytes of a
// file, base64, with its file "name", for a mail client that cannot save files itself), and an
// optional "url" and "title": a file and a link make one item, the file with its link. A "url"
// alone is the link alone. "note" posts at once with that note instead of showing the sheet.
// Any other member is refused, so that a newer extension never has a field silently ignored.
//
// Replies: {"type": "outcome", "status": 0..3, "package": path or null, "message": text} with
// tessary-share's exit status and what it said on standard error; {"type": "error", "message":
// text} for a request that could not be carried out at all.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::native {

struct ShareRequest {
  std::optional<std::string> file;  // an absolute path
  std::optional<std::string> data;  // decoded bytes, with `name`
  std::optional<std::string> name;  // a bare file name, for `data`
  std::optional<std::string> url;   // a URL with a scheme
  std::optional<std::string> title;
  std::optional<std::string> note;
};
struct PingRequest {};
struct VersionRequest {};

using Request = std::variant<PingRequest, VersionRequest, ShareRequest>;

// Why a request is refused: a sentence for the user.
struct RequestError {
  std::string message;
};

// Reads one message body. Pure: whether the file exists is the caller's to check.
[[nodiscard]] std::variant<Request, RequestError> parseRequest(std::string_view body);

// Strict base64 (RFC 4648, the standard alphabet, padded, no white space). None when `text` is
// not that.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

// The reply bodies. Text that is not valid UTF-8 is repaired, and a message is shortened so that
// every reply stays well below kMaxReplyBytes.
[[nodiscard]] std::string errorReply(std::string_view message);
[[nodiscard]] std::string outcomeReply(int status, const std::optional<std::string>& package,
                                       std::string_view message);
[[nodiscard]] std::string pongReply();
[[nodiscard]] std::string versionReply(std::string_view version);

}  // namespace tessary::native
