#pragma once

// The manifest built as nlohmann::json objects: how the product wrote Info.json and the
// manifest's log line before it wrote them in one pass, and what the main application's reader
// was made against. Only the tests, the fuzzer and the benchmark compare the writers with it.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryShareExtension/Slot.h"
#include "log/Redact.h"

namespace tessary::extension::testing {

// The "Info.json" entry for one slot: "filename" always, "name", "title" and "url" when the slot
// has them. None when the slot's file was not stored.
inline std::optional<nlohmann::json> manifestEntry(
    const Slot& slot, const std::map<std::string, std::string>& storedFiles,
    const std::map<std::string, std::string>& sharedLinks) {
  const auto stored = storedFiles.find(slot.key);
  if (stored == storedFiles.end())
    return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["filename"] = stored->second;
  if (slot.suggestedName)
    entry["name"] = *slot.suggestedName;
  if (const auto link = sharedLinks.find(slot.key); link != sharedLinks.end())
    entry["url"] = link->second;
  if (slot.title)
    entry["title"] = *slot.title;
  return entry;
}

// The whole manifest: "files" in slot order and "note", the empty string when there is none.
inline nlohmann::json makeManifest(const std::vector<Slot>& slots,
                                   const std::map<std::string, std::string>& storedFiles,
                                   const std::map<std::string, std::string>& sharedLinks,
                                   const std::optional<std::string>& note) {
  nlohmann::json files = nlohmann::json::array();
  for (const Slot& slot : slots) {
    if (auto entry = manifestEntry(slot, storedFiles, sharedLinks))
      files.push_back(*entry);
  }
  nlohmann::json manifest = nlohmann::json::object();
  manifest["files"] = std::move(files);
  manifest["note"] = note.value_or("");
  return manifest;
}

// Info.json's bytes: the pretty dump of the objects, keys sorted, and a final line break.
inline std::string manifestDump(const std::vector<Slot>& slots,
                                const std::map<std::string, std::string>& storedFiles,
                                const std::map<std::string, std::string>& sharedLinks,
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
inline std::string manifestLogWalk(const std::vector<Slot>& slots,
                                   const std::map<std::string, std::string>& storedFiles,
                                   const std::map<std::string, std::string>& sharedLinks,
                                   const std::optional<std::string>& note,
                                   std::string_view homeFolder) {
  std::string out;
  detail::appendLogWalk(makeManifest(slots, storedFiles, sharedLinks, note), homeFolder, out);
  return out;
}

}  // namespace tessary::extension::testing
