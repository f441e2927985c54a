/*
 * Checks how shared items become slots, first with fake providers whose types and names are set by
 * hand, then with file and link providers built on files on disk. The classification tests wrap
 * providers in items with itemOf, pass the items to classifyAttachments and compare the slots with
 * what the case expects. Providers are compared by pointer, so a slot has to hold the very object
 * that was shared. The last test of the first group covers logSlotCount instead and reads its
 * lines back through a log recorder.
 */
#include "TessaryShareExtension/ClassifyAttachments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "desktop/FileItemProvider.h"
#include "desktop/LinkItemProvider.h"
#include "desktop/testing/FakeItemProvider.h"
#include "ids/ZkUUID.h"
#include "log/testing/RecordingHandler.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::extension {
namespace {

namespace fs = std::filesystem;
using desktop::testing::FakeItemProvider;
using platform::ExtensionItem;
using platform::ItemProvider;
using Attachments = std::vector<std::shared_ptr<ItemProvider>>;

// Without a title argument the item has none, which leaves its slots with a null title rather than
// an empty one.
ExtensionItem itemOf(Attachments attachments, std::optional<std::string> title = std::nullopt) {
  return ExtensionItem{std::move(attachments), std::move(title)};
}

// Copies the text out of the shared pointer, so that an absent title (null, here nullopt) and an
// empty one ("") stay different in a comparison.
std::optional<std::string> titleOf(const Slot& slot) {
  return slot.title ? std::optional(*slot.title) : std::nullopt;
}

// The length check comes first because the search alone would accept an empty or shortened key: it
// only proves that no character lies outside the alphabet.
bool isIdentifier(const std::string& key) {
  return key.size() == 26 && key.find_first_not_of(ids::kZkAlphabet) == std::string::npos;
}

// Fresh fakes for one case, by name, so that a case reads as a list of what was shared.
std::map<std::string, std::shared_ptr<FakeItemProvider>> fakeProviders() {
  using Config = FakeItemProvider::Config;
  // The order inside ofTypes is the registration order, and some cases depend on it: "png+url" and
  // "url+png" declare the same two types but load differently. The two image fakes made from a
  // Config conform to public.image without registering it, which leads to the fallbacks for the
  // identifier and the extension.
  return {
      {"pdf", FakeItemProvider::ofTypes({"com.adobe.pdf"}, "a.pdf")},
      {"pdf2", FakeItemProvider::ofTypes({"com.adobe.pdf"}, "b.pdf")},
      {"jpeg", FakeItemProvider::ofTypes({"public.jpeg"})},
      {"heic", FakeItemProvider::ofTypes({"public.heic"})},
      {"eml", FakeItemProvider::ofTypes({"com.apple.mail.email"})},
      {"emlx", FakeItemProvider::ofTypes({"com.apple.mail.emlx"})},
      {"emlx+eml", FakeItemProvider::ofTypes({"com.apple.mail.emlx", "com.apple.mail.email"})},
      {"png+pdf", FakeItemProvider::ofTypes({"public.png", "com.adobe.pdf"})},
      {"png+url", FakeItemProvider::ofTypes({"public.png", "public.url"})},
      {"url+png", FakeItemProvider::ofTypes({"public.url", "public.png"})},
      {"bare image", FakeItemProvider::make(Config{.alsoConformsTo = {"public.image"}})},
      {"raw image", FakeItemProvider::make(Config{.registeredTypes = {"com.example.raw"},
                                                  .alsoConformsTo = {"public.image"}})},
      {"link", FakeItemProvider::link("https://example.com/1")},
      {"link2", FakeItemProvider::link("https://example.com/2")},
      {"text", FakeItemProvider::ofTypes({"public.plain-text"})},
      {"folder", FakeItemProvider::ofTypes({"public.folder"})},
  };
}

// Runs every rule of attachmentKind and the pairing of links through one table. A new rule or a
// changed test order should show up here as a changed row.
TEST(ClassifyAttachmentsTest, RulesAndPairing) {
  // `file` and `link` are names from fakeProviders(), not file names. An empty `link` demands that
  // the slot has no URL provider at all.
  struct ExpectedSlot {
    std::string file, identifier, extension, link = "";
  };
  // The outer list of `items` holds the items of one post, the inner ones the names of their
  // attachments. The expected slots form one flat list, since slots do not record which item they
  // came from.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> items;  // "" is a null attachment
    std::vector<ExpectedSlot> slots;
  };
  // The "url+png" row, traced: the provider conforms to public.image, which is tested before
  // public.url, so it is a file. imageIdentifier then takes the first registered type, public.url,
  // and as that type yields no preferred extension the copy is stored as "tiff". In the row with
  // text, PDF and link, the text is neither file nor link, so the counts are 1 and 1 and the link
  // travels.
  const Case cases[] = {
      {"nothing shared", {}, {}},
      {"a file and its link", {{"pdf", "link"}}, {{"pdf", "com.adobe.pdf", "pdf", "link"}}},
      {"the link first", {{"link", "jpeg"}}, {{"jpeg", "public.jpeg", "jpeg", "link"}}},
      {"two files share no link",
       {{"pdf", "link", "pdf2"}},
       {{"pdf", "com.adobe.pdf", "pdf"}, {"pdf2", "com.adobe.pdf", "pdf"}}},
      {"two links go to no file", {{"jpeg", "link", "link2"}}, {{"jpeg", "public.jpeg", "jpeg"}}},
      {"links alone make nothing", {{"link"}, {"link", "link2"}}, {}},
      {"links never cross items", {{"link"}, {"pdf"}}, {{"pdf", "com.adobe.pdf", "pdf"}}},
      {"unsupported kinds are ignored", {{"text", "folder"}}, {}},
      {"unsupported kinds do not count as files",
       {{"text", "pdf", "link"}},
       {{"pdf", "com.adobe.pdf", "pdf", "link"}}},
      {"a null attachment is skipped", {{"", "pdf"}}, {{"pdf", "com.adobe.pdf", "pdf"}}},
      {"PDF wins over image", {{"png+pdf"}}, {{"png+pdf", "com.adobe.pdf", "pdf"}}},
      {"image wins over URL", {{"png+url"}}, {{"png+url", "public.png", "png"}}},
      {"the first registered type, even when it is not an image type",
       {{"url+png"}},
       {{"url+png", "public.url", "tiff"}}},
      {"an image registering nothing", {{"bare image"}}, {{"bare image", "public.tiff", "tiff"}}},
      {"an image type without extension",
       {{"raw image"}},
       {{"raw image", "com.example.raw", "tiff"}}},
      {"image extension from the type", {{"heic"}}, {{"heic", "public.heic", "heic"}}},
      {"mail",
       {{"eml"}, {"emlx"}},
       {{"eml", "com.apple.mail.email", "eml"}, {"emlx", "com.apple.mail.emlx", "emlx"}}},
      {"both mail formats", {{"emlx+eml"}}, {{"emlx+eml", "com.apple.mail.email", "eml"}}},
      {"item order, then attachment order",
       {{"eml", "pdf"}, {"jpeg", "link"}, {"pdf2"}},
       {{"eml", "com.apple.mail.email", "eml"},
        {"pdf", "com.adobe.pdf", "pdf"},
        {"jpeg", "public.jpeg", "jpeg", "link"},
        {"pdf2", "com.adobe.pdf", "pdf"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because the fakes remember their load requests and the check at the
    // end must see those of this case alone.
    auto providers = fakeProviders();
    std::vector<ExtensionItem> items;
    for (const auto& names : c.items) {
      Attachments attachments;
      // at() throws on a name that is not in the map, so a misspelt row fails loudly; operator[]
      // would add a null provider and pass for a skipped attachment.
      for (const auto& name : names)
        attachments.push_back(name.empty() ? nullptr : providers.at(name));
      items.push_back(itemOf(std::move(attachments)));
    }

    const auto slots = classifyAttachments(items);

    // Must stop the test on a mismatch: the loop below indexes the expected slots by the position
    // of the actual ones and would run past their end.
    ASSERT_EQ(slots.size(), c.slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto& expected = c.slots[i];
      EXPECT_EQ(slots[i].fileProvider, providers.at(expected.file)) << i;
      EXPECT_EQ(slots[i].fileIdentifier(), expected.identifier) << i;
      EXPECT_EQ(slots[i].fileExtension(), expected.extension) << i;
      if (expected.link.empty())
        EXPECT_EQ(slots[i].urlProvider, nullptr) << i;
      else
        EXPECT_EQ(slots[i].urlProvider, providers.at(expected.link)) << i;
    }
    // Goes through all the fakes, those the case did not share included, and proves that
    // classifying asked none of them for data.
    for (const auto& [name, provider] : providers) {
      EXPECT_TRUE(provider->fileLoadRequests().empty()) << name << " was loaded";
      EXPECT_TRUE(provider->itemLoadRequests().empty()) << name << " was loaded";
    }
  }
}

// Slots are told apart by key, so two slots of one provider need different keys, within one item,
// across items and across calls.
TEST(ClassifyAttachmentsTest, EverySlotGetsAFreshKey) {
  auto pdf = FakeItemProvider::ofTypes({"com.adobe.pdf"});
  // The same provider three times over: keys must not derive from it.
  const auto slots = classifyAttachments({itemOf({pdf}), itemOf({pdf}), itemOf({pdf, pdf})});
  ASSERT_EQ(slots.size(), 4u);
  std::set<std::string> keys;
  for (const auto& slot : slots) {
    EXPECT_TRUE(isIdentifier(slot.key.str())) << slot.key.view();
    keys.insert(slot.key.str());
  }
  // The set drops duplicates, so four entries for four slots mean that no two keys are equal.
  EXPECT_EQ(keys.size(), 4u);
  // Two separate calls on equal input: this would fail if the keys were numbered from the start in
  // every call.
  EXPECT_NE(classifyAttachments({itemOf({pdf})}).front().key,
            classifyAttachments({itemOf({pdf})}).front().key);
}

TEST(ClassifyAttachmentsTest, ItemsWithoutAttachmentsAreSkipped) {
  auto pdf = FakeItemProvider::ofTypes({"com.adobe.pdf"});
  // An absent list and an empty one take the same early exit, before the title is set. The one
  // slot must therefore carry "kept", not a title left over from a skipped item.
  const auto slots =
      classifyAttachments({ExtensionItem{std::nullopt, "no list"},
                           ExtensionItem{Attachments{}, "empty list"}, itemOf({pdf}, "kept")});
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(titleOf(slots[0]), "kept");
}

// Each title is given to an item of two files, so the test also shows that the second slot gets
// the same trimmed text as the first.
TEST(ClassifyAttachmentsTest, TitlesAreTrimmedAndShared) {
  // Trimming repeats passes over the white space table until one removes nothing, so mixed runs
  // need several. For "\t\r\n Two  words\r\n" the first pass takes the tab and the return in front
  // and the line break and return behind, the second takes the line break and the space in front,
  // and the third finds nothing. The two inner spaces stay.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"Quarterly report", "Quarterly report"},
      {"  Report \n", "Report"},
      {"\t\r\n Two  words\r\n", "Two  words"},
      {" \n\t\v\f\r ", ""},  // only white space: empty, not absent
      {"", ""},
      {"\u00A0Title\u2028", "Title"},
      {"\u2029\u3000\u2007\u0085x y\u202F\u205F\u1680\u200A", "x y"},
      {"\u200BZero width\u200B", "\u200BZero width\u200B"},  // not white space
      {"caf\u00E9 \u00E9", "caf\u00E9 \u00E9"},
  };
  for (const auto& [title, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(title));
    const auto slots = classifyAttachments({itemOf(
        {FakeItemProvider::ofTypes({"com.adobe.pdf"}), FakeItemProvider::ofTypes({"public.png"})},
        title)});
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(titleOf(slots[0]), expected);
    EXPECT_EQ(titleOf(slots[1]), expected);
  }
}

TEST(ClassifyAttachmentsTest, SuggestedNameIsTheFilesAsItWasWhenClassified) {
  auto pdf = FakeItemProvider::ofTypes({"com.adobe.pdf"}, "report.pdf");
  // The link has a name of its own, to prove that a slot is named after its file only. It comes
  // before the file in the first item and after it in the second.
  auto link = FakeItemProvider::make({.registeredTypes = {"public.url"}, .suggestedName = "link"});
  auto unnamed = FakeItemProvider::ofTypes({"public.jpeg"});
  const auto slots = classifyAttachments({itemOf({link, pdf}), itemOf({unnamed, link})});
  // Renaming after the call must not reach the slot: the name was copied when the slot was made.
  pdf->setSuggestedName("renamed.pdf");
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].suggestedName, "report.pdf");
  // A file without a name stays without one; the paired link's "link" does not step in.
  EXPECT_EQ(slots[1].suggestedName, std::nullopt);
}

// Names and titles come from outside; the manifest and the report write a slot's texts as they
// are, so ill-formed bytes are replaced (U+FFFD) once, here.
TEST(ClassifyAttachmentsTest, TextsThatAreNotUtf8AreRepairedAsTheSlotIsMade) {
  // The name breaks off a multi-byte character before the dot. In the title, \xFF can never occur
  // in UTF-8 and \xC3 lacks its second byte. Each bad byte turns into one U+FFFD, which is EF BF
  // BD in UTF-8, and the text around it stays.
  auto pdf = FakeItemProvider::ofTypes({"com.adobe.pdf"}, "caf\xE9.pdf");
  const auto slots = classifyAttachments({itemOf({pdf}, "t\xFF \xC3")});
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].suggestedName, "caf\xEF\xBF\xBD.pdf");
  EXPECT_EQ(titleOf(slots[0]), "t\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(ClassifyAttachmentsTest, SlotCountLine) {
  log::testing::ScopedHubRecorder recorder;
  // The call passes no location, so the default argument is evaluated here and names this test
  // body. Moving the call into a helper function would break the checks of file and function
  // below.
  for (std::size_t count : {0, 1, 12})
    logSlotCount(count);
  std::vector<std::string> lines;
  // Only lines about slots are examined, so other messages that reach the recorder do not disturb
  // the expected list.
  for (const auto& record : recorder->records()) {
    if (record.message.find("slot(s)") == std::string::npos)
      continue;
    lines.push_back(record.message);
    EXPECT_EQ(record.level, log::ZkLogLevel_info);
    // Located at the caller's statement, not inside logSlotCount.
    EXPECT_NE(record.file.find("ClassifyAttachments_test.cpp"), std::string::npos) << record.file;
    EXPECT_NE(record.function.find("TestBody"), std::string::npos) << record.function;
    EXPECT_EQ(record.context, std::nullopt);
    EXPECT_FALSE(record.hasUserInfo);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"ShareExtension: 0 slot(s)", "ShareExtension: 1 slot(s)",
                                      "ShareExtension: 12 slot(s)"}));
}

// The real providers on real files, as the host hands them over.
class ClassifyFilesTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so files of one cannot be classified in another.
  void SetUp() override { dir_ = platform::testing::freshTestDirectory(); }
  fs::path write(const std::string& name, const std::string& bytes) {
    return platform::testing::writeTestFile(dir_ / name, bytes);
  }
  fs::path dir_;
};

TEST_F(ClassifyFilesTest, SharedFiles) {
  const std::string pdf = "%PDF-1.7\n1 0 obj\n<< >>\nendobj\n%%EOF\n";
  const std::string mail = "From: a@example.com\r\nSubject: Hi\r\n\r\nHello\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: a directory
    std::optional<std::pair<std::string, std::string>> slot;
    std::optional<std::string> suggestedName;
  };
  // "scan" has no extension and is known as a PDF by its content; "empty.pdf" has no content and
  // is known by its extension; "empty" has neither and makes no slot. The photo's bytes are given
  // with their length, 11, because a plain literal would end at the first zero byte. The last name
  // is not valid UTF-8, so the test needs a file system that accepts such names, and the slot
  // shows the repaired form.
  const Case cases[] = {
      {"report.pdf", pdf, {{"com.adobe.pdf", "pdf"}}, "report.pdf"},
      {"photo.jpg",
       std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11),
       {{"public.jpeg", "jpeg"}},
       "photo.jpg"},
      {"scan", pdf, {{"com.adobe.pdf", "pdf"}}, "scan"},
      {"message.eml", mail, {{"com.apple.mail.email", "eml"}}, "message.eml"},
      {"message.emlx", "42\n" + mail, {{"com.apple.mail.emlx", "emlx"}}, "message.emlx"},
      {"empty.pdf", "", {{"com.adobe.pdf", "pdf"}}, "empty.pdf"},
      {"empty", "", std::nullopt, std::nullopt},
      {"Pictures", std::nullopt, std::nullopt, std::nullopt},
      {"r\xE9sum\xE9.pdf", pdf, {{"com.adobe.pdf", "pdf"}}, "r\uFFFDsum\uFFFD.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    fs::path path = dir_ / c.name;
    if (c.bytes)
      write(c.name, *c.bytes);
    else
      fs::create_directory(path);
    const auto slots =
        classifyAttachments({itemOf({std::make_shared<desktop::FileItemProvider>(path)})});
    // No slot is the whole expectation here; going on would index an empty list.
    if (!c.slot) {
      EXPECT_TRUE(slots.empty());
      continue;
    }
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].fileIdentifier(), c.slot->first);
    EXPECT_EQ(slots[0].fileExtension(), c.slot->second);
    EXPECT_EQ(slots[0].suggestedName, c.suggestedName);
  }
}

// Joins the two desktop providers in one item: one file and one link, so the link travels although
// it is a mail address and not a web page.
TEST_F(ClassifyFilesTest, AFileAndALinkFromTheCommandLine) {
  auto file = std::make_shared<desktop::FileItemProvider>(write("a.pdf", "%PDF-1.4\n"));
  auto link = desktop::LinkItemProvider::fromText("mailto:someone@example.com");
  const auto slots = classifyAttachments({itemOf({file, link}, " Invoice ")});
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].fileProvider, file);
  EXPECT_EQ(slots[0].urlProvider, link);
  EXPECT_EQ(titleOf(slots[0]), "Invoice");
}

}  // namespace
}  // namespace tessary::extension
