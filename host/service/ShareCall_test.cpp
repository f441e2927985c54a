#include "host/service/ShareCall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::variant<ShareCall, std::string> decode(const char* items, const char* options, int fds) {
  GVariant* itemValue = g_variant_ref_sink(g_variant_new_parsed(items));
  GVariant* optionValue = g_variant_ref_sink(g_variant_new_parsed(options));
  auto decoded = decodeShareCall(itemValue, optionValue, fds);
  g_variant_unref(itemValue);
  g_variant_unref(optionValue);
  return decoded;
}

TEST(ShareCallTest, ItemsAndOptionsBecomeTheCommandLineOfOnePost) {
  const auto decoded = decode(
      "[{'fds': <[0, 1]>, 'names': <['a.pdf']>, 'title': <'T'>, 'link': <'https://x.test/'>},"
      " {'fds': <[2]>, 'future': <42>}]",
      "{'note': <'[n]'>, 'activation_token': <'tok'>, 'handle_token': <'h_1'>}", 3);
  ASSERT_TRUE(std::holds_alternative<ShareCall>(decoded)) << std::get<std::string>(decoded);
  const ShareCall& call = std::get<ShareCall>(decoded);
  EXPECT_EQ(call.items[0], (ShareItem{{0, 1}, {"a.pdf"}, "T", "https://x.test/"}));
  EXPECT_EQ(call.options.activationToken, "tok");
  EXPECT_EQ(call.options.handleToken, "h_1");

  auto files = filesOf(call);
  ASSERT_EQ(files.size(), 2u);
  files[0][1].name = "b.png";
  // A refused file is left out; an item with nothing left is left out as a whole.
  files[1][0].refusal = "is a socket";
  EXPECT_THAT(*shareArguments(call, files),
              ElementsAre("--note=[n]", "--title=T", "--fd=3", "--name=a.pdf", "--fd=4",
                          "--name=b.png", "https://x.test/"));
  files[0][0].refusal = files[0][1].refusal = "is a directory";
  EXPECT_THAT(*shareArguments(call, files),
              ElementsAre("--note=[n]", "--title=T", "https://x.test/"));
  ShareCall noLink = call;
  noLink.items[0].link.reset();
  EXPECT_EQ(shareArguments(noLink, files), std::nullopt);
}

TEST(ShareCallTest, TheSheetIsShownOnlyWhenAskedForAndThereIsNoNote) {
  const auto decoded = decode("[{'fds': <[0]>}, {'fds': <[1]>}]", "{'sheet': <true>}", 2);
  ASSERT_TRUE(std::holds_alternative<ShareCall>(decoded));
  const auto& call = std::get<ShareCall>(decoded);
  EXPECT_THAT(*shareArguments(call, filesOf(call)),
              ElementsAre("--sheet=desktop", "--fd=3", "--item", "--fd=4"));
}

TEST(ShareCallTest, MalformedCallsAreRefusedWithWhatIsWrong) {
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"[{'fds': <[0, 1]>}]", "@a{sv} {}", 1, "names descriptor 1 of 1"},
      {"[{'fds': <[-1]>}]", "@a{sv} {}", 1, "names descriptor -1"},
      {"[{'fds': <['0']>}]", "@a{sv} {}", 1, "\"fds\" must be an array of indices"},
      {"[{'fds': <[0]>, 'names': <['a', 'b']>}]", "@a{sv} {}", 1, "more \"names\""},
      {"[{'title': <7>}]", "@a{sv} {}", 0, "item 1: \"title\" must be a string"},
      {"[{'link': <'--item'>}]", "@a{sv} {}", 0, "\"link\" must be a URL"},
      {"@aa{sv} []", "{'sheet': <'yes'>}", 0, "\"sheet\" must be a boolean"},
      {"@aa{sv} []", "{'note': <['x']>}", 0, "\"note\" must be a string"},
      {"@aa{sv} []", "{'handle_token': <'a/b'>}", 0, "handle_token"},
  };
  for (const auto& [items, options, fds, problem] : cases) {
    SCOPED_TRACE(items);
    const auto decoded = decode(items, options, fds);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
    EXPECT_THAT(std::get<std::string>(decoded), HasSubstr(problem));
  }
}

}  // namespace
}  // namespace tessary::service
