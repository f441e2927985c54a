// tessary::ids::zkBase32 on any bytes: ceil(8n/5) characters, all from the alphabet, the unused low
// bits of the last character zero, and a decoder written here from the alphabet alone gives the
// bytes back. Aborts on the first input that breaks one of these.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ids/ZkUUID.h"

namespace {

[[noreturn]] void fail(const char* what, std::span<const std::uint8_t> bytes,
                       const std::string& text) {
  std::fprintf(stderr, "zkBase32: %s\n  %zu bytes:", what, bytes.size());
  for (const std::uint8_t byte : bytes)
    std::fprintf(stderr, " %02x", byte);
  std::fprintf(stderr, "\n  text: \"%s\"\n", text.c_str());
  std::abort();
}

// Five bits a character, most significant first; none when a character is not in the alphabet
// or when the bits left over after the last whole byte are not zero.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::string_view alphabet = tessary::ids::kZkAlphabet;
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (const char c : text) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos)
      return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0)
    return std::nullopt;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string text = tessary::ids::zkBase32(bytes);

  if (text.size() != (8 * size + 4) / 5)
    fail("length is not ceil(8n/5)", bytes, text);
  if (text.find_first_not_of(tessary::ids::kZkAlphabet) != std::string::npos)
    fail("a character outside the alphabet", bytes, text);
  const auto decoded = decode(text);
  if (!decoded)
    fail("the filler bits of the last character are not zero", bytes, text);
  // A decoder drops the trailing bits that do not make a whole byte, so it must give exactly n.
  if (decoded->size() != size || !std::equal(decoded->begin(), decoded->end(), bytes.begin()))
    fail("decoding does not give the bytes back", bytes, text);
  return 0;
}
