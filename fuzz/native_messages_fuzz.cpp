// The native-messaging host's reading of what a browser sends: any bytes, as frames and requests,
// delivered in pieces of any size. Besides never crashing: the conversation ends with exactly one
// reply per complete frame read, every reply is framed, within the reply limit and a JSON object
// of a known type, and a share is carried out only for a request that parses on its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/native/NativeHost.h"

namespace {

using namespace tessary::native;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "native messages: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the size of the pieces the input arrives in.
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string written;
  std::size_t shares = 0;
  BytesSource in(std::string(input), chunk);
  const int status = serve(
      in,
      [&](std::string_view bytes) {
        written += bytes;
        return true;
      },
      [&](const ShareRequest& share) {
        ++shares;
        if (share.file && !share.file->starts_with('/'))
          fail("a share of a relative path was carried out");
        if (!share.file && !share.data && !share.url)
          fail("a share of nothing was carried out");
        return outcomeReply(0, std::nullopt, "");
      },
      "0");
  if (status != 0 && status != 1)
    fail("an exit status other than 0 or 1");

  // The frames of the input, read again on their own, against the replies.
  BytesSource again{std::string(input)};
  std::size_t requests = 0, parsedShares = 0;
  for (Frame f = readFrame(again); f.kind == Frame::Kind::message; f = readFrame(again)) {
    ++requests;
    auto parsed = parseRequest(f.body);
    if (auto* request = std::get_if<Request>(&parsed);
        request && std::holds_alternative<ShareRequest>(*request))
      ++parsedShares;
  }
  if (shares != parsedShares)
    fail("shares carried out differ from the shares that parse");

  BytesSource replies(written);
  std::size_t count = 0;
  Frame f = readFrame(replies, kMaxReplyBytes);
  for (; f.kind == Frame::Kind::message; f = readFrame(replies, kMaxReplyBytes)) {
    ++count;
    const auto reply = nlohmann::json::parse(f.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("type"))
      fail("a reply that is not a JSON object with a type");
  }
  if (f.kind != Frame::Kind::end)
    fail("the replies are not whole frames");
  // One reply per request, and one more for framing that broke off (status 1).
  if (count != requests + (status == 1 ? 1 : 0))
    fail("not one reply per request");
  return 0;
}
