#include "ids/ZkUUID.h"

#include <cstring>

namespace zk {

std::string zkBase32(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() * 8 + 4) / 5);
  std::uint64_t buffer = 0;
  unsigned bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += kZkAlphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0)
    text += kZkAlphabet[(bytes.back() << (5 - bits)) & 31];
  return text;
}

std::string zkUUID() {
  const platform::Uuid::Bytes bytes = zkData(platform::Uuid::random());
  return zkBase32(bytes);
}

}  // namespace zk

extern "C" char* zkUUID(char* out) {
  const std::string id = zk::zkUUID();
  std::memcpy(out, id.c_str(), id.size() + 1);
  return out;
}
