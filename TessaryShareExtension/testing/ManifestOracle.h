#pragma once

// The manifest built as nlohmann::json objects: how the product wrote Info.json and the
// manifest's log line before it wrote them in one pass, and what the main application's reader
// was made against. Only the tests, the fuzzer and the benchmark compare the writers with it.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryShareExtension/PostResults.h"
#include "TessaryShareExtension/Slot.h"
#include "log/Redact.h"

namespace tessary::extension::testing {

// Texts by slot index, written out: {{0, "a.pdf"}, {2, "c.pdf"}}.
inline SlotTexts slotTexts(std::initializer_list<std::pair<std::size_t, std::string_view>> texts) {
  SlotTexts made;
  for (const auto& [slot, text] : texts)
    made.set(slot, text);
  return made;
}

// The "Info.json" entry for slot `index`: "filename" always, "name", "title" and "url" when the
// slot has them. None when the slot's file was not stored.
inline std::optional<nlohmann::json> manifestEntry(std::size_t index, const Slot& slot,
                                                   const SlotTexts& storedFiles,
                                                   const SlotTexts& sharedLinks) {
  const auto stored = storedFiles.find(index);
  if (!stored)
    return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["filename"] = std::string(*stored);
  if (slot.suggestedName)
    entry["name"] = *slot.suggestedName;
  if (const auto link = sharedLinks.find(index))
    entry["url"] = std::string(*link);
  if (slot.title)
    entry["title"] = *slot.title;
  return entry;
}

// The whole manifest: "files" in slot order and "note", the empty string when there is none.
inline nlohmann::json makeManifest(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                                   const SlotTexts& sharedLinks,
                                   const std::optional<std::string>& note) {
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (auto entry = manifestEntry(i, slots[i], storedFiles, sharedLinks))
      files.push_back(*entry);
  }
  nlohmann::json manifest = nlohmann::json::object();
  manifest["files"] = std::move(files);
  manifest["note"] = note.value_or("");
  return manifest;
}

// Info.json's bytes: the pretty dump of the objects, keys sorted, and a final line break.
inline std::string manifestDump(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                                const SlotTexts& sharedLinks,
                                const std::optional<std::string>& note) {
  return makeManifest(slots, storedFiles, sharedLinks, note)
             .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

namespace detail {
inline void appendLogWalk(const nlohmann::json& value, std::string_view homeFolder,
                          std::string& out) {
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    out += object ? '{' : '[';
    const char* separator = "";
    for (const auto& item : value.items()) {
      out += separator;
      separator = ", ";
      if (object) {
        out += nlohmann::json(item.key()).dump();
        out += ": ";
      }
      appendLogWalk(item.value(), homeFolder, out);
    }
    out += object ? '}' : ']';
  } else {
    out += nlohmann::json(log::redact(value.get_ref<const std::string&>(), homeFolder))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}
}  // namespace detail

// The log line's text: the objects walked in order, each string masked on its own and quoted.
inline std::string manifestLogWalk(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                                   const SlotTexts& sharedLinks,
                                   const std::optional<std::string>& note,
                                   std::string_view homeFolder) {
  std::string out;
  detail::appendLogWalk(makeManifest(slots, storedFiles, sharedLinks, note), homeFolder, out);
  return out;
}

}  // namespace tessary::extension::testing
