#include "platform/URL.h"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

// A URL read from text must read the same from its own text, as it is written into manifests and
// command lines and read back from them.
TEST(URLTest, FileURLsReadBackFromTheirOwnText) {
  const struct {
    const char* text;
    const char* path;
  } cases[] = {
      {.text = "file:///tmp/My%20File.pdf", .path = "/tmp/My File.pdf"},
      {.text = "file://LOCALHOST/tmp/a%2Fb", .path = "/tmp/a/b"},
      {.text = "file:/tmp/one", .path = "/tmp/one"},
      {.text = "file://localhost", .path = "/"},
      {.text = "file:///tmp/100%25/%zz", .path = "/tmp/100%/%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = URL::read(c.text);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->path(), c.path);
    const auto again = URL::read(url->absoluteString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path(), url->path());
  }
}

TEST(URLTest, FileURLsThatNameNoLocalAbsolutePathAreRefused) {
  for (const char* text : {"file:", "FILE:", "file:notes.txt", "file:%2Ftmp", "file://server/x",
                           "file:///tmp/a%00b"}) {
    SCOPED_TRACE(text);
    const auto url = URL::read(text);
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().message.empty());
  }
}

}  // namespace
}  // namespace tessary::platform
