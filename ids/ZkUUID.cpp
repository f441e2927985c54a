#include "ids/ZkUUID.h"

#include <cstring>

namespace tessary::ids {

namespace {

// Writes the ceil(8n/5) characters of zkBase32 at `out`.
void encodeBase32(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
  // Whole groups of five bytes are eight characters each; this is the path identifiers take.
  for (; i + 5 <= bytes.size(); i += 5) {
    std::uint64_t group = 0;
    for (std::size_t k = 0; k < 5; ++k)
      group = (group << 8) | bytes[i + k];
    for (int shift = 35; shift >= 0; shift -= 5)
      *out++ = kZkAlphabet[(group >> shift) & 31];
  }
  std::uint64_t buffer = 0;
  unsigned bits = 0;
  for (; i < bytes.size(); ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *out++ = kZkAlphabet[(buffer >> bits) & 31];
    }
  }
  // The remaining one to four low bits of the last byte, filled up with zero bits.
  if (bits > 0)
    *out = kZkAlphabet[(buffer << (5 - bits)) & 31];
}

}  // namespace

std::string zkBase32(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() * 8 + 4) / 5, '\0');
  encodeBase32(bytes, text.data());
  return text;
}

std::string zkUUID() {
  const platform::Uuid::Bytes bytes = zkData(platform::Uuid::random());
  return zkBase32(bytes);
}

ZkId ZkId::fresh() {
  const platform::Uuid::Bytes bytes = zkData(platform::Uuid::random());
  static_assert((sizeof bytes * 8 + 4) / 5 == kLength);
  ZkId id;
  encodeBase32(bytes, id.chars_.data());
  id.size_ = kLength;
  return id;
}

}  // namespace tessary::ids

extern "C" char* zkUUID(char* out) {
  const std::string id = tessary::ids::zkUUID();
  std::memcpy(out, id.c_str(), id.size() + 1);
  return out;
}
