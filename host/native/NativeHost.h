#pragma once

// The host's conversation with the browser: one reply for every request, in order.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "host/native/Framing.h"
#include "host/native/Request.h"

namespace tessary::native {

// What a request is answered with; the host's is carryOut() for shares.
using ShareHandler = std::function<std::string(const ShareRequest&)>;

// Reads requests from `in` and writes one framed reply for each through `write` (which answers
// false when the reply could not be written), until the input ends. A request that cannot be
// read (bad JSON, an unknown field, a relative path) gets an error reply and the next one is
// read; framing that cannot be trusted any more (a length over the limit, an input that ends
// inside a message, a read error) gets an error reply and ends the conversation.
// Answers the host's exit status: 0 when the input ended between two messages, 1 otherwise.
[[nodiscard]] int serve(ByteSource& in, const std::function<bool(std::string_view)>& write,
                        const ShareHandler& share, std::string_view version);

}  // namespace tessary::native
