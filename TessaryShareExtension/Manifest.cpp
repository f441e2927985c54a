#include "TessaryShareExtension/Manifest.h"

#include "TessaryShareExtension/ShareViewController.h"
#include "log/Redact.h"
#include "log/ZkLogger.h"
#include "platform/Utf8.h"

namespace tessary {
namespace {

// Names, titles and notes come from outside and need not be valid UTF-8; the manifest always is.
std::string text(const std::string& value) {
  return platform::makeValidUtf8(value);
}

std::string quoted(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendLogText(const nlohmann::json& value, std::string_view homeFolder, std::string& out) {
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    out += object ? '{' : '[';
    const char* separator = "";
    for (const auto& item : value.items()) {
      out += separator;
      separator = ", ";
      if (object) {
        out += quoted(item.key());
        out += ": ";
      }
      appendLogText(item.value(), homeFolder, out);
    }
    out += object ? '}' : ']';
  } else if (value.is_string()) {
    out += quoted(zk::redact(value.get_ref<const std::string&>(), homeFolder));
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string manifestLogText(const nlohmann::json& manifest, std::string_view homeFolder) {
  std::string out;
  appendLogText(manifest, homeFolder, out);
  return out;
}

std::optional<nlohmann::json> manifestEntry(const Slot& slot,
                                            const std::map<std::string, std::string>& storedFiles,
                                            const std::map<std::string, std::string>& sharedLinks) {
  const auto stored = storedFiles.find(slot.key);
  if (stored == storedFiles.end())
    return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["filename"] = text(stored->second);
  if (slot.suggestedName)
    entry["name"] = text(*slot.suggestedName);
  if (const auto link = sharedLinks.find(slot.key); link != sharedLinks.end()) {
    entry["url"] = text(link->second);
  }
  if (slot.title)
    entry["title"] = text(*slot.title);
  return entry;
}

nlohmann::json makeManifest(const std::vector<Slot>& slots,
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
  manifest["note"] = text(note.value_or(""));
  return manifest;
}

std::string serializeManifest(const nlohmann::json& manifest) {
  // The default object type keeps keys sorted. Every string is valid UTF-8 already; replacing
  // rather than throwing keeps a stray byte from costing the whole manifest.
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void writeManifest(const std::vector<Slot>& slots,
                   const std::map<std::string, std::string>& storedFiles,
                   const std::map<std::string, std::string>& sharedLinks,
                   const std::optional<std::string>& note, const platform::URL& packageURL,
                   ShareViewController& controller, platform::Env& env) {
  const nlohmann::json manifest = makeManifest(slots, storedFiles, sharedLinks, note);
  zk::log().emit(zk::ZkLogLevel_info, "ShareExtension manifest: " +
                                          manifestLogText(manifest, env.homeDirectory().string()));

  const std::string bytes = serializeManifest(manifest);
  if (auto error = env.writeFile(packageURL.appending("Info.json").path(), bytes)) {
    // The package is still handed over, but the main application will find no usable manifest:
    // leave a trace of why.
    zk::log().emit(zk::ZkLogLevel_error,
                   "ShareExtension: failed to write manifest: " + error->description());
  }

  controller.openInApp(packageURL);
}

}  // namespace tessary
