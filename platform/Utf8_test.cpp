/*
 * Compares the project's UTF-8 repair and validation with ICU, first on hand-picked sequences
 * whose result is written out, then on many short random strings. Repaired text must equal ICU's
 * output, and validation must accept exactly the table inputs that need no repair.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>

namespace tessary::platform {
namespace {

// ICU's conversion from UTF-8 is the reference for how ill-formed input is repaired.
std::string viaIcu(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

TEST(Utf8Test, RepairsLikeIcu) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  // "\xE2\x82" is a proper start of a character, so it becomes one replacement. In "\xED\xA0\x80"
  // the second byte exceeds the 0x9F allowed after 0xED, so the lead is replaced alone and the two
  // stray continuation bytes follow singly. The literal with "b" is split because the hex escape
  // would otherwise absorb that letter.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", kFffd},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},  // truncated three-byte sequence: one unit
      {"\xE2\x82z", kFffd + "z"},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong: byte by byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeValidUtf8(c.input), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(makeValidUtf8(c.input), viaIcu(c.input)) << testing::PrintToString(c.input);
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
  }
}

TEST(Utf8Test, RandomBytesMatchIcu) {
  // The fixed seed gives the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // Bytes around the interesting boundaries are far more likely than uniform noise.
  const unsigned char alphabet[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, covering empty input and both sides of the eight-byte step used to
    // skip ASCII.
    std::string input(random() % 12, '\0');
    for (char& c : input)
      c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    const std::string repaired = makeValidUtf8(input);
    ASSERT_EQ(repaired, viaIcu(input)) << testing::PrintToString(input);
    ASSERT_TRUE(isValidUtf8(repaired));
  }
}

}  // namespace
}  // namespace tessary::platform
