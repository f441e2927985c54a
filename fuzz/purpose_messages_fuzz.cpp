// The Purpose plugin's reading of what the framework sends on its socket: any bytes, delivered in
// pieces of any size, as the count line and the CBOR input after it, and what becomes of that
// input. Besides never crashing: the pieces make no difference, a complete input is exactly the
// bytes its count promised, and an input that is run gives tessary-share our options first and
// then one word for each of its urls, never more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/purpose/PurposeProtocol.h"

namespace {

using namespace tessary::purpose;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "purpose messages: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the size of the pieces the input arrives in, and the type of the job.
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string pluginType = data[0] & 0x80 ? "ShareUrl" : "Export";
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  InputReader whole;
  whole.add(bytes);
  InputReader pieces;
  for (std::string_view rest = bytes; !rest.empty();
       rest.remove_prefix(std::min(chunk, rest.size())))
    pieces.add(rest.substr(0, chunk));
  if (whole.state() != pieces.state())
    fail("the pieces changed what was read");
  if (whole.state() != InputReader::State::complete)
    return 0;
  if (whole.body() != pieces.body())
    fail("the pieces changed the input");
  const std::size_t newline = bytes.find('\n');
  const std::string_view body = bytes.substr(newline + 1);
  const std::string count(bytes.substr(0, newline));
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(count) != whole.body().size() || !body.starts_with(whole.body()))
    fail("the input is not the bytes its count promised");

  const auto input = decodeInput(whole.body());
  if (!input)
    return 0;
  if (!input->is_object())
    fail("an input that is not a map");
  // Whatever text it holds, an input can be answered back.
  const std::string line = answerLine({{"output", *input}});
  if (line.empty() || line.back() != '\n' ||
      nlohmann::json::parse(line, nullptr, false).is_discarded())
    fail("an answer line that is not JSON");

  const ShareInvocation invocation = shareInvocation(pluginType, *input, 7);
  if (!invocation.problem.empty()) {
    if (!invocation.arguments.empty())
      fail("a problem with arguments");
    return 0;
  }
  const auto& arguments = invocation.arguments;
  std::size_t separator = 0;
  while (separator < arguments.size() && arguments[separator] != "--")
    ++separator;
  if (separator == arguments.size())
    fail("no \"--\" before the urls");
  if (separator < 2 || arguments[0] != "--progress-fd" || arguments[1] != "7")
    fail("the progress descriptor is not the first option");
  if (separator != 2 && (separator != 4 || arguments[2] != "--title"))
    fail("an option of the input's own before the urls");
  if (arguments.size() - separator - 1 != input->at("urls").size())
    fail("not one word per url");
  return 0;
}
