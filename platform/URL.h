#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Expected.h"

namespace tessary::platform {

// Access to a file that lies outside what the process may touch on its own. Linux has no such
// gate; providers that hand out files attach one so that a refusal can still be modelled.
class SecurityScope {
 public:
  virtual ~SecurityScope() = default;
  // Whether access was granted. Any thread.
  virtual bool startAccessing() = 0;
  // Ends access granted by an earlier startAccessing(). Any thread.
  virtual void stopAccessing() = 0;
};

// A URL: either a file URL, which names a local path and keeps its exact bytes, or any other URL,
// kept as the text it was made from. Immutable value; safe to share across threads. Copies share
// one text and path: a post hands the same folder's URL to thousands of jobs at once.
class URL {
 public:
  static URL fileURL(std::filesystem::path path);

  // A URL from text that starts with a scheme (a letter, then letters, digits, "+", "-" or ".",
  // then ":"), such as https://example.com or mailto:someone@example.com. "file:" URLs become
  // file URLs. Refused, with the reason: text without a scheme; text with white space, a line
  // break or another control character anywhere (a URL never holds them unencoded, and a link
  // with a line break would split the lines it is written into); a file URL whose host is
  // neither empty nor "localhost" (it names another machine's file, not the local one of that
  // path); a file URL whose path is not absolute ("file:name"); a file URL whose path decodes to
  // a NUL byte (the system would read the path only up to it, a different file from the one the
  // name describes).
  static Expected<URL> read(std::string_view text);
  // The reason read() gives for text without a scheme.
  static constexpr std::string_view kNoScheme = "not a URL";

  // read(), with the reason dropped.
  static std::optional<URL> parse(std::string_view text);

  // Copies only, no moves: a URL moved from stays a whole URL.
  URL(const URL&) = default;
  URL& operator=(const URL&) = default;

  bool isFileURL() const { return value_->isFile; }

  // The whole URL as text. For a file URL, "file://" followed by the percent-encoded path.
  const std::string& absoluteString() const { return value_->text; }

  // The local path of a file URL; empty for other URLs.
  const std::filesystem::path& path() const { return value_->path; }

  // The last non-empty component of the path.
  std::string lastPathComponent() const;

  // This file URL with `component` appended to its path.
  URL appending(std::string_view component) const;

  // A copy of this URL whose scoped access goes through `scope`.
  URL withSecurityScope(std::shared_ptr<SecurityScope> scope) const;

  // Through the attached scope. A URL without one answers false, as there is nothing to start,
  // and stopping it does nothing.
  bool startAccessingSecurityScopedResource() const;
  void stopAccessingSecurityScopedResource() const;

  friend bool operator==(const URL& a, const URL& b) { return a.value_->text == b.value_->text; }

 private:
  struct Value {
    bool isFile = false;
    std::string text;
    std::filesystem::path path;
  };
  explicit URL(std::shared_ptr<const Value> value) : value_(std::move(value)) {}
  // Never null.
  std::shared_ptr<const Value> value_;
  std::shared_ptr<SecurityScope> scope_;
};

}  // namespace tessary::platform
