#include "host/native/NativeHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace tessary::native {
namespace {

struct Conversation {
  int status = -1;
  std::vector<nlohmann::json> replies;
  int shares = 0;
};

// Serves `input` with a share handler that only counts, and reads back every reply.
Conversation talk(const std::string& input) {
  Conversation c;
  std::string written;
  BytesSource in(input);
  c.status = serve(
      in,
      [&](std::string_view bytes) {
        written += bytes;
        return true;
      },
      [&](const ShareRequest&) {
        ++c.shares;
        return outcomeReply(0, "/tmp/x/a.tessary-package", "");
      },
      "9.9");
  BytesSource out(written);
  for (Frame f = readFrame(out, kMaxReplyBytes); f.kind == Frame::Kind::message;
       f = readFrame(out, kMaxReplyBytes))
    c.replies.push_back(nlohmann::json::parse(f.body));
  return c;
}

TEST(NativeHostTest, EveryRequestGetsItsReplyAndABadOneDoesNotStopTheNext) {
  const auto c =
      talk(frame(R"({"type":"ping"})") + frame("not json") +
           frame(R"({"type":"share","file":"rel.pdf"})") + frame(R"({"type":"version"})") +
           frame(R"({"type":"share","url":"https://e.org/"})"));
  EXPECT_EQ(c.status, 0);
  ASSERT_EQ(c.replies.size(), 5u);
  EXPECT_EQ(c.replies[0]["type"], "pong");
  EXPECT_EQ(c.replies[1]["type"], "error");
  EXPECT_EQ(c.replies[2]["type"], "error");
  EXPECT_EQ(c.replies[3]["version"], "9.9");
  EXPECT_EQ(c.replies[4]["type"], "outcome");
  EXPECT_EQ(c.shares, 1) << "only the one good share is carried out";
}

TEST(NativeHostTest, FramingThatCannotBeTrustedEndsTheConversationAfterAnErrorReply) {
  std::string tooLong(4, '\0');
  const std::uint32_t length = kMaxRequestBytes + 1;
  std::memcpy(tooLong.data(), &length, 4);
  const std::string share = frame(R"({"type":"share","url":"https://e.org/"})");
  // A length over the limit is followed by a share that must never be carried out; an input that
  // ends inside the prefix or the body has nothing after it.
  for (const std::string& bad :
       {tooLong + share, std::string("\x10\0\0\0{\"ty", 8), std::string("\x01\0", 2)}) {
    const auto c = talk(frame(R"({"type":"ping"})") + bad);
    EXPECT_EQ(c.status, 1);
    ASSERT_EQ(c.replies.size(), 2u);
    EXPECT_EQ(c.replies[0]["type"], "pong");
    EXPECT_EQ(c.replies[1]["type"], "error");
    EXPECT_EQ(c.shares, 0);
  }
}

}  // namespace
}  // namespace tessary::native
