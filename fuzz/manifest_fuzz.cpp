// The manifest writer on posts of arbitrary text: names, titles, notes, links and stored names of
// any bytes, made valid UTF-8 as the product makes them (ill-formed bytes become U+FFFD). Its
// bytes must equal nlohmann::json's pretty dump of the manifest's objects (how the manifest was
// written before the writer wrote it itself, and what the main application's reader was made
// against), and nlohmann::json's parser must read them back to the values that went in.
//
// The input is read through FuzzedDataProvider: the texts from its front, each as long as a byte
// from its back says; a flag from the back for the note, then per slot a byte of flags (which of
// name, title, stored file and link it has, and whether its stored name is recorded twice, the
// second replacing the first).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TessaryShareExtension/Manifest.h"
#include "TessaryShareExtension/testing/ManifestOracle.h"
#include "platform/Utf8.h"

namespace {

using tessary::extension::Slot;

[[noreturn]] void fail(const char* what, const std::string& written, const std::string& other) {
  std::fprintf(stderr, "manifest: %s\n--- written:\n%s\n--- expected:\n%s\n", what, written.c_str(),
               other.c_str());
  std::abort();
}

std::string field(FuzzedDataProvider& in) {
  return tessary::platform::makeValidUtf8(
      in.ConsumeBytesAsString(in.ConsumeIntegral<std::uint8_t>()));
}

struct Post {
  std::vector<Slot> slots;
  tessary::extension::SlotTexts storedFiles, sharedLinks;
  // The same texts as plain values, for what the manifest must hold.
  std::map<std::size_t, std::string> stored, links;
  std::optional<std::string> note;
};

Post postFrom(FuzzedDataProvider& in) {
  Post post;
  if (in.ConsumeBool())
    post.note = field(in);
  while (in.remaining_bytes() > 0 && post.slots.size() < 64) {
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t index = post.slots.size();
    Slot slot;
    if (flags & 1)
      slot.suggestedName = field(in);
    if (flags & 2)
      slot.title = std::make_shared<const std::string>(field(in));
    for (int times = (flags & 16) ? 2 : 1; (flags & 4) && times > 0; --times) {
      post.stored[index] = field(in);
      post.storedFiles.set(index, post.stored[index]);
    }
    if (flags & 8) {
      post.links[index] = field(in);
      post.sharedLinks.set(index, post.links[index]);
    }
    post.slots.push_back(std::move(slot));
  }
  return post;
}

// What the manifest must hold, built from the inputs alone with the JSON library's own types.
nlohmann::json expectedValues(const Post& post) {
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < post.slots.size(); ++i) {
    const Slot& slot = post.slots[i];
    const auto stored = post.stored.find(i);
    if (stored == post.stored.end())
      continue;
    nlohmann::json entry = {{"filename", stored->second}};
    if (slot.suggestedName)
      entry["name"] = *slot.suggestedName;
    if (slot.title)
      entry["title"] = *slot.title;
    if (const auto link = post.links.find(i); link != post.links.end())
      entry["url"] = link->second;
    files.push_back(std::move(entry));
  }
  return {{"files", std::move(files)}, {"note", post.note.value_or("")}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Post post = postFrom(in);
  const std::string written = tessary::extension::serializeManifest(post.slots, post.storedFiles,
                                                                    post.sharedLinks, post.note);

  const std::string dumped = tessary::extension::testing::manifestDump(post.slots, post.storedFiles,
                                                                       post.sharedLinks, post.note);
  if (written != dumped)
    fail("the bytes differ from the dump of the objects", written, dumped);

  if (!tessary::platform::isValidUtf8(written))
    fail("the bytes are not UTF-8", written, "");
  const nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
  if (parsed.is_discarded())
    fail("nlohmann::json cannot parse the bytes", written, "");
  const nlohmann::json expected = expectedValues(post);
  if (parsed != expected)
    fail("the bytes parse to other values", written, expected.dump());
  return 0;
}
