// URL::read on any text, as attachments and links arrive: percent-encoding, hosts, schemes, bytes
// of every kind. Besides never crashing, a URL it makes is one it would make again from its own
// text (the same text, the same kind, the same path), and a file URL's path is absolute and holds
// no NUL, as the system would open a different file from the one the path describes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/URL.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const tessary::platform::URL& url) {
  std::fprintf(stderr, "URL::read: %s\n  text: \"%.*s\"\n  URL: \"%s\"\n  path: \"%s\"\n", what,
               static_cast<int>(text.size()), text.data(), url.absoluteString().c_str(),
               url.path().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = tessary::platform::URL::read(text);
  if (!url) {
    if (url.error().message.empty())
      std::abort();
    return 0;
  }
  if (url->isFileURL()) {
    const std::string& path = url->path().native();
    if (path.find('\0') != std::string::npos)
      fail("a file URL's path holds a NUL", text, *url);
    if (!path.starts_with('/'))
      fail("a file URL's path is not absolute", text, *url);
    (void)url->lastPathComponent();
    (void)url->appending("Info.json");
  } else if (url->absoluteString() != text) {
    fail("a URL other than a file URL is not kept as it was given", text, *url);
  }

  const auto again = tessary::platform::URL::read(url->absoluteString());
  if (!again)
    fail("its own text is refused", text, *url);
  if (!(*again == *url) || again->isFileURL() != url->isFileURL() || again->path() != url->path())
    fail("its own text gives another URL", text, *again);
  return 0;
}
