#include "host/service/ShareCall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tessary::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A call of `items` and `options` whose message carries `fds` descriptors, with the handles
// `handles`, or 0, 1, ... one for each descriptor.
std::variant<ShareCall, std::string> decode(const std::string& items, const std::string& options,
                                            int fds, std::vector<gint32> handles = {}) {
  if (handles.empty()) {
    for (int i = 0; i < fds; ++i)
      handles.push_back(i);
  }
  GVariant* itemValue = g_variant_ref_sink(g_variant_new_parsed(items.c_str()));
  GVariant* optionValue = g_variant_ref_sink(g_variant_new_parsed(options.c_str()));
  auto decoded = decodeShareCall(handles, itemValue, optionValue, fds);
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
  // The note, of any length, is read from standard input.
  EXPECT_THAT(*shareArguments(call, files),
              ElementsAre("--note-file=-", "--title=T", "--fd=3", "--name=a.pdf", "--fd=4",
                          "--name=b.png", "https://x.test/"));
  files[0][0].refusal = files[0][1].refusal = "is a directory";
  EXPECT_THAT(*shareArguments(call, files),
              ElementsAre("--note-file=-", "--title=T", "https://x.test/"));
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

// A caller that names one descriptor over and over, or sends one descriptor under several
// handles' indices, costs the service and the child one descriptor: the child gets each of the
// message's descriptors once, under the same number wherever it is named.
TEST(ShareCallTest, EachDescriptorOfTheMessageIsHandedDownOnce) {
  std::string items = "[";
  for (int i = 0; i < 1000; ++i)
    items += "{'fds': <[0, 1]>}, ";
  items += "{'fds': <[2, 3]>}]";
  // Indices 0 and 2 are the message's descriptor 1; index 1 and 3 its descriptors 0 and 2.
  const auto decoded = decode(items, "@a{sv} {}", 3, {1, 0, 1, 2});
  ASSERT_TRUE(std::holds_alternative<ShareCall>(decoded)) << std::get<std::string>(decoded);
  const auto files = filesOf(std::get<ShareCall>(decoded));
  ASSERT_EQ(files.size(), 1001u);
  std::set<int> childFds;
  for (const auto& itemFiles : files) {
    for (const CheckedFile& file : itemFiles)
      childFds.insert(file.childFd);
  }
  EXPECT_EQ(childFds, (std::set<int>{3, 4, 5}));
  EXPECT_EQ(files[0][0].childFd, 3);
  EXPECT_EQ(files[0][1].childFd, 4);
  EXPECT_EQ(files[1000][0].childFd, 3);
  EXPECT_EQ(files[1000][1].childFd, 5);
  EXPECT_EQ(files[1000][1].index, 3);
  EXPECT_EQ(files[1000][1].handle, 2);
}

TEST(ShareCallTest, MalformedCallsAreRefusedWithWhatIsWrong) {
  const std::string longText(kMaxTextBytes + 1, 'x');
  const std::string longName(kMaxNameBytes + 1, 'n');
  const std::tuple<std::string, std::string, int, const char*> cases[] = {
      {"[{'fds': <[0, 1]>}]", "@a{sv} {}", 1, "names descriptor 1 of 1"},
      {"[{'fds': <[-1]>}]", "@a{sv} {}", 1, "names descriptor -1"},
      {"[{'fds': <['0']>}]", "@a{sv} {}", 1, "\"fds\" must be an array of indices"},
      {"[{'fds': <[0]>, 'names': <['a', 'b']>}]", "@a{sv} {}", 1, "more \"names\""},
      {"[{'title': <7>}]", "@a{sv} {}", 0, "item 1: \"title\" must be a string"},
      {"[{'link': <'--item'>}]", "@a{sv} {}", 0, "\"link\" must be a URL"},
      {"@aa{sv} []", "{'sheet': <'yes'>}", 0, "\"sheet\" must be a boolean"},
      {"@aa{sv} []", "{'note': <['x']>}", 0, "\"note\" must be a string"},
      {"@aa{sv} []", "{'handle_token': <'a/b'>}", 0, "handle_token"},
      // The name is one file name, as a file system would take it.
      {"[{'fds': <[0]>, 'names': <['../x.pdf']>}]", "@a{sv} {}", 1, "name 1 must be a file name"},
      {"[{'fds': <[0]>, 'names': <['..']>}]", "@a{sv} {}", 1, "must be a file name"},
      {"[{'fds': <[0]>, 'names': <['.']>}]", "@a{sv} {}", 1, "must be a file name"},
      {"[{'fds': <[0, 0]>, 'names': <['a.pdf', '" + longName + "']>}]", "@a{sv} {}", 1,
       "item 1: name 2 must be a file name"},
      // Text that would not fit one argument of tessary-share's command line.
      {"[{'fds': <[0]>, 'title': <'" + longText + "'>}]", "@a{sv} {}", 1,
       "\"title\" is longer than 65536 bytes"},
      {"[{'link': <'https://x.test/" + longText + "'>}]", "@a{sv} {}", 0, "\"link\" is longer"},
      // The token reaches the environment of the application a post opens.
      {"@aa{sv} []", "{'activation_token': <'a\\nDISPLAY=:9'>}", 0, "activation_token"},
      {"@aa{sv} []", "{'activation_token': <'a b'>}", 0, "activation_token"},
      {"@aa{sv} []", "{'activation_token': <''>}", 0, "activation_token"},
      {"@aa{sv} []", "{'activation_token': <'t\u00e9'>}", 0, "activation_token"},
      {"@aa{sv} []", "{'activation_token': <'" + std::string(kMaxTokenBytes + 1, 't') + "'>}", 0,
       "activation_token"},
  };
  for (const auto& [items, options, fds, problem] : cases) {
    SCOPED_TRACE(items.substr(0, 80) + " " + options.substr(0, 80));
    const auto decoded = decode(items, options, fds);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
    EXPECT_THAT(std::get<std::string>(decoded), HasSubstr(problem));
  }
}

// The handles come from the caller too: one past the descriptors the message carries (sent so,
// or dropped by the kernel on the way), or negative, refuses the call by its index.
TEST(ShareCallTest, AHandlePastTheMessagesDescriptorsIsRefused) {
  const std::tuple<std::vector<gint32>, int, const char*> cases[] = {
      {{0, 5}, 2, "item 1: descriptor 1 is handle 5, and the message carries 2"},
      {{0, -1}, 2, "descriptor 1 is handle -1"},
      {{0, 1}, 1, "descriptor 1 is handle 1, and the message carries 1"},
  };
  for (const auto& [handles, fds, problem] : cases) {
    SCOPED_TRACE(problem);
    const auto decoded = decode("[{'fds': <[0, 1]>}]", "@a{sv} {}", fds, handles);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
    EXPECT_THAT(std::get<std::string>(decoded), HasSubstr(problem));
  }
}

TEST(ShareCallTest, ATokenIsPassedOnAsItCameWhenItIsPrintable) {
  const auto decoded =
      decode("@aa{sv} []", "{'activation_token': <'$(touch${IFS}x);`id`|\"q\"\\'a'>}", 0);
  ASSERT_TRUE(std::holds_alternative<ShareCall>(decoded)) << std::get<std::string>(decoded);
  EXPECT_EQ(std::get<ShareCall>(decoded).options.activationToken, "$(touch${IFS}x);`id`|\"q\"'a");
}

}  // namespace
}  // namespace tessary::service
