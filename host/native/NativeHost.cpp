/*
 * Runs the request loop: readFrame takes a frame from the input, parseRequest turns its body into
 * a typed request, Answer picks the reply for that type, and the framed reply goes out before the
 * next frame is read. A refused body is answered and the loop goes on; a framing failure is
 * answered and ends it.
 */
#include "host/native/NativeHost.h"

#include <cstring>

namespace tessary::native {

namespace {

std::string framingError(const Frame& frame) {
  switch (frame.kind) {
    case Frame::Kind::tooLong:
      return "the request is " + std::to_string(frame.length) + " bytes long, more than the " +
             std::to_string(kMaxRequestBytes) + " bytes a request may have";
    case Frame::Kind::truncated:
      return "the input ended inside a request";
    case Frame::Kind::readError:
      return std::string("cannot read the request: ") + std::strerror(frame.error);
    case Frame::Kind::message:
    case Frame::Kind::end:
      break;
  }
  return {};
}

// Used with std::visit, which needs an overload for every alternative: a type added to Request
// does not compile until it has an answer here.
struct Answer {
  const ShareHandler& share;
  std::string_view version;
  std::string operator()(const PingRequest&) const { return pongReply(); }
  std::string operator()(const VersionRequest&) const { return versionReply(version); }
  std::string operator()(const ShareRequest& request) const { return share(request); }
};

}  // namespace

int serve(ByteSource& in, const std::function<bool(std::string_view)>& write,
          const ShareHandler& share, std::string_view version) {
  for (;;) {
    const Frame request = readFrame(in);
    if (request.kind == Frame::Kind::end)
      return 0;
    // The status is 1 whether or not this last reply gets out, so the result of the write is
    // dropped.
    if (request.kind != Frame::Kind::message) {
      (void)write(frame(errorReply(framingError(request))));
      return 1;
    }
    auto parsed = parseRequest(request.body);
    const std::string reply = std::holds_alternative<RequestError>(parsed)
                                  ? errorReply(std::get<RequestError>(parsed).message)
                                  : std::visit(Answer{share, version}, std::get<Request>(parsed));
    if (!write(frame(reply)))
      return 1;
  }
}

}  // namespace tessary::native
