#include "platform/Utf8.h"

#include <cstdint>
#include <cstring>

namespace tessary::platform {
namespace {

// Length of the maximal well-formed prefix of a sequence starting at `p`, and whether it is a
// whole character. Bounds from table 3-7 of the Unicode Standard.
struct Scan {
  std::size_t length;
  bool complete;
};

Scan scanSequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80)
    return {1, true};
  std::size_t needed;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (p + length >= end)
      return {length, false};
    const unsigned char c = p[length];
    const unsigned char min = i == 0 ? low : 0x80;
    const unsigned char max = i == 0 ? high : 0xBF;
    if (c < min || c > max)
      return {length, false};
    ++length;
  }
  return {length, true};
}

// Skips the leading run of ASCII, eight bytes at a time.
const unsigned char* skipAscii(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull)
      break;
    p += 8;
  }
  while (p < end && *p < 0x80)
    ++p;
  return p;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (true) {
    p = skipAscii(p, end);
    if (p == end)
      return true;
    const Scan scan = scanSequence(p, end);
    if (!scan.complete)
      return false;
    p += scan.length;
  }
}

std::string makeValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto begin = p;
  const auto end = p + text.size();
  std::string out;
  const unsigned char* copied = p;  // start of the valid run not yet appended
  while (true) {
    p = skipAscii(p, end);
    if (p == end)
      break;
    const Scan scan = scanSequence(p, end);
    if (scan.complete) {
      p += scan.length;
      continue;
    }
    if (out.empty())
      out.reserve(text.size() + 8);
    out.append(text.substr(static_cast<std::size_t>(copied - begin),
                           static_cast<std::size_t>(p - copied)));
    out.append(kReplacement);
    p += scan.length;
    copied = p;
  }
  if (copied == begin)
    return std::string(text);
  out.append(text.substr(static_cast<std::size_t>(copied - begin)));
  return out;
}

}  // namespace tessary::platform
