/*
 * Checks the framing by feeding built inputs through BytesSource and comparing what readFrame
 * makes of them. A table of inputs runs through one parameterized test, which reads each up to the
 * first frame that is not a message; two separate tests pin the prefix's byte order and the length
 * reported for an oversized frame.
 */
#include "host/native/Framing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessary::native {
namespace {

// A bare prefix, so that a case can promise more bytes than it supplies.
std::string prefix(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

struct FrameCase {
  const char* what;
  std::string input;
  std::vector<Frame::Kind> kinds;  // the frames read, in order, the last one ending the stream
  std::vector<std::string> bodies;
  // The boundary cases set this to 5, so that 5 bytes pass and 6 are refused without building 64
  // MiB of input.
  std::uint32_t limit = kMaxRequestBytes;
};

class FramingTest : public ::testing::TestWithParam<FrameCase> {};

// Each case is read whole and one byte at a time, as a pipe may deliver it.
TEST_P(FramingTest, ReadsTheFramesOfTheInput) {
  const FrameCase& c = GetParam();
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
    BytesSource in(c.input, chunk);
    std::vector<Frame::Kind> kinds;
    std::vector<std::string> bodies;
    for (;;) {
      Frame f = readFrame(in, c.limit);
      kinds.push_back(f.kind);
      // The kind that stops the loop is recorded first, so `kinds` ends up one longer than
      // `bodies`.
      if (f.kind != Frame::Kind::message)
        break;
      bodies.push_back(f.body);
    }
    EXPECT_EQ(kinds, c.kinds) << c.what << ", chunk " << chunk;
    EXPECT_EQ(bodies, c.bodies) << c.what << ", chunk " << chunk;
  }
}

using K = Frame::Kind;
INSTANTIATE_TEST_SUITE_P(
    Frames, FramingTest,
    ::testing::Values(
        FrameCase{"nothing", "", {K::end}, {}},
        FrameCase{"one message",
                  frame(R"({"type":"ping"})"),
                  {K::message, K::end},
                  {R"({"type":"ping"})"}},
        FrameCase{"two messages back to back, one empty",
                  frame("{}") + frame(""),
                  {K::message, K::message, K::end},
                  {"{}", ""}},
        FrameCase{
            "a body of exactly the limit", frame("12345"), {K::message, K::end}, {"12345"}, 5},
        FrameCase{"one byte over the limit", frame("123456"), {K::tooLong}, {}, 5},
        FrameCase{"a length of 4 GiB less one", prefix(0xffffffff) + "x", {K::tooLong}, {}},
        FrameCase{"the end inside the prefix", std::string("\x05\x00", 2), {K::truncated}, {}},
        FrameCase{"the end inside the body", prefix(10) + "abc", {K::truncated}, {}},
        FrameCase{"a message, then the end inside the next one",
                  frame("{}") + prefix(3) + "a",
                  {K::message, K::truncated},
                  {"{}"}}));

TEST(FramingTest, TheLengthIsInTheMachinesByteOrder) {
  // 258 is 0x0102: its two low bytes differ, so a prefix in the wrong order would not read back as
  // 258. The total is 4 + 258 = 262.
  const std::string framed = frame(std::string(258, 'x'));
  std::uint32_t length;
  std::memcpy(&length, framed.data(), 4);
  EXPECT_EQ(length, 258u);
  EXPECT_EQ(framed.size(), 262u);
}

TEST(FramingTest, ALengthOverTheLimitNamesIt) {
  // No body follows, so a readFrame that went on to the body before checking the limit would
  // answer `truncated` instead.
  BytesSource in(prefix(kMaxRequestBytes + 1));
  const Frame f = readFrame(in);
  EXPECT_EQ(f.kind, Frame::Kind::tooLong);
  EXPECT_EQ(f.length, kMaxRequestBytes + 1);
}

}  // namespace
}  // namespace tessary::native
