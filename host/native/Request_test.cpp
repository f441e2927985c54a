/*
 * Checks which request bodies are accepted, which base64 texts decode, and that replies stay valid
 * JSON of bounded size. The table of bodies goes through readAs, which flattens parseRequest's
 * nested result to one string, so that accepted and refused bodies can share it; a separate test
 * looks at the fields of a parsed share. Bodies are passed without a length prefix, and the
 * framing header is needed just for kMaxReplyBytes.
 */
#include "host/native/Request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/native/Framing.h"

namespace tessary::native {
namespace {

using ::testing::HasSubstr;

// What a body is read as: "ping", "version", "share", or the error's text.
std::string readAs(std::string_view body) {
  auto parsed = parseRequest(body);
  // The outer variant tells a refusal from a request, the inner one the type of request. The
  // "error: " in front lets the table demand a refusal as such, whatever words its text contains.
  if (auto* error = std::get_if<RequestError>(&parsed))
    return "error: " + error->message;
  const auto& request = std::get<Request>(parsed);
  return std::holds_alternative<PingRequest>(request)      ? "ping"
         : std::holds_alternative<VersionRequest>(request) ? "version"
                                                           : "share";
}

struct BodyCase {
  std::string body;
  std::string expected;  // "ping", "version", "share", or a part of the error
};

TEST(RequestTest, ReadsOrRefusesEachBody) {
  // parseRequest stops at the first rule a body breaks, so the expected text also pins the order
  // of its checks: the type "sh\xff" is refused for its encoding before anyone asks whether it is
  // known. The data "eA==" decodes to "x", so the cases that use it fail for their other fields
  // and not for the base64.
  const std::vector<BodyCase> cases = {
      {R"({"type":"ping"})", "ping"},
      {R"({"type":"version"})", "version"},
      {R"({"type":"share","file":"/home/a/report.pdf","url":"https://example.com/r.pdf",)"
       R"("title":"Report"})",
       "share"},
      {R"({"type":"share","url":"https://example.com/"})", "share"},
      {R"({"type":"share","data":"RnJvbTogYQ==","name":"Hello.eml","note":"n"})", "share"},
      // Not a request at all.
      {"", "not valid JSON"},
      {"{\"type\":\"ping\"", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {"{\"type\":\"sh\xff\"}", "not valid UTF-8"},
      {"{\"type\":\"share\",\"title\":\"\xed\xa0\x80\"}", "not valid UTF-8"},  // a surrogate
      {R"({"file":"/a.pdf"})", "no \"type\""},
      {R"({"type":7})", "no \"type\""},
      {R"({"type":"delete"})", "unknown request type \"delete\""},
      // Members that are not ours, or not of their kind.
      {R"({"type":"ping","id":1})", "unknown field \"id\""},
      {R"({"type":"share","url":"https://e.org/","folder":"/tmp"})", "unknown field \"folder\""},
      {R"({"type":"share","file":["/a.pdf"]})", "\"file\" must be a string"},
      {R"({"type":"share","url":"https://e.org/","title":"a\u0000b"})", "NUL"},
      // Shares that are not one item.
      {R"({"type":"share"})", "names a \"file\", \"data\" or a \"url\""},
      {R"({"type":"share","title":"Only a title"})", "names a \"file\""},
      {R"({"type":"share","file":"/a.pdf","data":"eA==","name":"a.pdf"})", "not both"},
      {R"({"type":"share","file":"report.pdf"})", "absolute path"},
      {R"({"type":"share","file":"./report.pdf"})", "absolute path"},
      {R"({"type":"share","file":"~/report.pdf"})", "absolute path"},
      {R"({"type":"share","data":"eA=="})", "needs the file's \"name\""},
      {R"({"type":"share","file":"/a.pdf","name":"b.pdf"})", "\"name\" belongs to \"data\""},
      {R"({"type":"share","data":"eA==","name":"../a.eml"})", "without a folder"},
      {R"({"type":"share","data":"eA==","name":".."})", "without a folder"},
      {R"({"type":"share","data":"eA==","name":""})", "without a folder"},
      {R"({"type":"share","data":"not base64!","name":"a.eml"})", "not base64"},
      // A link that would be taken for a file.
      {R"({"type":"share","url":"/etc/passwd"})", "URL with a scheme"},
      {R"({"type":"share","url":"report.pdf"})", "URL with a scheme"},
      {R"({"type":"share","url":"https:"})", "URL with a scheme"},
      {R"({"type":"share","url":"1http://x"})", "URL with a scheme"},
  };
  for (const auto& c : cases) {
    const std::string got = readAs(c.body);
    // Accepted kinds are compared whole: a substring match would also find "share" inside a
    // refusal such as "a share names a ...".
    if (c.expected == "ping" || c.expected == "version" || c.expected == "share")
      EXPECT_EQ(got, c.expected) << c.body;
    else
      EXPECT_THAT(got, HasSubstr("error: ")) << c.body;
    // For a refusal this tells which rule refused it; the check above passes for any error.
    EXPECT_THAT(got, HasSubstr(c.expected)) << c.body;
  }
}

TEST(RequestTest, AShareKeepsEveryPartOfItsItem) {
  // "SGk=" holds the values 18, 6 and 36, or 010010 000110 100100: the bytes 0x48 and 0x69, "Hi",
  // and two spare zero bits. The name may hold a colon and a space because only a slash would put
  // it in a folder, and "mid:1@x" passes because a scheme needs no "//" after it.
  auto parsed = parseRequest(
      R"({"type":"share","data":"SGk=","name":"Re: plans.eml","url":"mid:1@x","title":"T"})");
  // std::get throws on the wrong alternative, so a refused body fails the test here. The reference
  // points into `parsed`, which must outlive it.
  const auto& share = std::get<ShareRequest>(std::get<Request>(parsed));
  EXPECT_EQ(share.data, "Hi");
  EXPECT_EQ(share.name, "Re: plans.eml");
  EXPECT_EQ(share.url, "mid:1@x");
  EXPECT_EQ(share.title, "T");
  EXPECT_FALSE(share.file);
  EXPECT_FALSE(share.note);
}

TEST(Base64Test, DecodesOnlyCanonicalText) {
  // "Zg==" holds 25 and 32, or 011001 100000: the byte 0x66, "f", and four spare zero bits. In
  // "Zh==" the second value is 33, which sets a spare bit, so it is refused rather than read as a
  // second spelling of "f". Empty text decodes to an empty string, not to none. "AP8A" needs its
  // expected length spelled out because its bytes include NULs.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"Zg", std::nullopt},        // no padding
      {"Zh==", std::nullopt},      // bits the padding drops are set
      {"Zm9=", std::nullopt},      // likewise
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zm9v", std::nullopt},  // padding inside
      {"Zm9v\n", std::nullopt},    // white space
      {"Zm-v", std::nullopt},      // the URL alphabet
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(decodeBase64(text), expected) << text;
}

TEST(ReplyTest, RepliesAreJsonEvenForBrokenTextAndStayShort) {
  const auto reply = nlohmann::json::parse(outcomeReply(1, std::nullopt, "bad \xff byte"));
  EXPECT_EQ(reply["type"], "outcome");
  EXPECT_EQ(reply["status"], 1);
  EXPECT_TRUE(reply["package"].is_null());
  // The stray byte comes back as U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(reply["message"], "bad \xef\xbf\xbd byte");

  // The 3 MiB are cut to 64 KiB before they enter the JSON. Even control characters, which grow to
  // six bytes each when escaped, would then take 384 KiB, still under the 1 MiB limit.
  const std::string huge = errorReply(std::string(3 * kMaxReplyBytes, 'w'));
  EXPECT_LT(huge.size(), kMaxReplyBytes);
  EXPECT_EQ(nlohmann::json::parse(huge)["type"], "error");
}

}  // namespace
}  // namespace tessary::native
