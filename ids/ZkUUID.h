#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Uuid.h"

namespace tessary::ids {

// The 32 characters of an identifier, in value order: the digits and the lower-case letters
// without i, l, o and s, so that no two characters are easily mistaken for each other.
inline constexpr char kZkAlphabet[] = "0123456789abcdefghjkmnpqrtuvwxyz";

// The UUID's 16 bytes in canonical order.
inline platform::Uuid::Bytes zkData(const platform::Uuid& uuid) {
  return uuid.bytes();
}

// Base 32 over `bytes`, first byte first, most significant bit first, five bits a character, with
// the last group filled up with zero bits and no padding characters: ceil(8n/5) characters.
std::string zkBase32(std::span<const std::uint8_t> bytes);

// A fresh 26-character identifier made from a new random UUID. Any thread.
std::string zkUUID();

// An identifier of zkUUID()'s form held in place, for a store of many: a std::string keeps its 26
// characters on the heap, 48 bytes a piece beside its own 32.
class ZkId {
 public:
  static constexpr std::size_t kLength = 26;

  // No identifier: view() is empty.
  ZkId() = default;
  // A fresh identifier, as zkUUID() makes one. Any thread.
  static ZkId fresh();

  std::string_view view() const { return {chars_.data(), size_}; }
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const ZkId& a, const ZkId& b) { return a.view() == b.view(); }

 private:
  std::array<char, kLength> chars_{};
  std::uint8_t size_ = 0;
};

}  // namespace tessary::ids

// The same identifier for callers that look functions up by name (dlsym, foreign-function
// interfaces): writes 26 characters and a terminating NUL into `out`, which must hold 27 bytes,
// and returns `out`.
extern "C" __attribute__((visibility("default"))) char* zkUUID(char* out);
