#pragma once

#include <cstdint>
#include <span>
#include <string>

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

}  // namespace tessary::ids

// The same identifier for callers that look functions up by name (dlsym, foreign-function
// interfaces): writes 26 characters and a terminating NUL into `out`, which must hold 27 bytes,
// and returns `out`.
extern "C" __attribute__((visibility("default"))) char* zkUUID(char* out);
