#include "TessaryShareExtension/Manifest.h"

#include <utility>

#include "TessaryShareExtension/ShareViewController.h"
#include "log/Redact.h"
#include "log/ZkLogger.h"
#include "platform/FreedPages.h"

namespace tessary::extension {
namespace {

// Appends `value` as a JSON string exactly as nlohmann::json's dump writes one without
// ensure_ascii, so that the manifest's bytes stay what they were when it was dumped from objects
// (the main application's reader was made against that dump):
// \b \t \n \f \r \" and \\ for those characters, \u00xx (lower-case hex) for the other control
// characters, and every other byte as it is, "/", DEL and non-ASCII included. `value` must be
// valid UTF-8.
void appendQuoted(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(value, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(value, plain, value.size() - plain);
  out += '"';
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\n      \"";
  out += key;
  out += "\": ";
  appendQuoted(out, value);
}

}  // namespace

std::string serializeManifest(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                              const SlotTexts& sharedLinks,
                              const std::optional<std::string>& note) {
  // Members in sorted order ("filename", "name", "title", "url"; "files", "note").
  std::string out;
  // Room for a typical entry, so that a post of thousands of files grows the text only rarely.
  out.reserve(40 + slots.size() * 160 + (note ? note->size() : 0));
  out += "{\n  \"files\": [";
  bool anyEntry = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    const auto stored = storedFiles.find(i);
    if (!stored)
      continue;
    out += anyEntry ? ",\n" : "\n";
    anyEntry = true;
    out += "    {\n      \"filename\": ";
    appendQuoted(out, *stored);
    if (slot.suggestedName)
      appendMember(out, "name", *slot.suggestedName);
    if (slot.title)
      appendMember(out, "title", *slot.title);
    if (const auto link = sharedLinks.find(i))
      appendMember(out, "url", *link);
    out += "\n    }";
  }
  if (anyEntry)
    out += "\n  ";
  out += "],\n  \"note\": ";
  appendQuoted(out, note ? std::string_view(*note) : std::string_view());
  out += "\n}\n";
  return out;
}

namespace {

// One string of the log text: masked on its own, then quoted.
void appendLogValue(std::string& out, std::string_view value, std::string_view homeFolder,
                    std::string& storage) {
  appendQuoted(out, log::redact(value, homeFolder, storage));
}

void appendLogMember(std::string& out, std::string_view key, std::string_view value,
                     std::string_view homeFolder, std::string& storage) {
  out += ", \"";
  out += key;
  out += "\": ";
  appendLogValue(out, value, homeFolder, storage);
}

}  // namespace

std::string manifestLogText(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                            const SlotTexts& sharedLinks, const std::optional<std::string>& note,
                            std::string_view homeFolder) {
  // The same members in the same order as the manifest, on one line.
  std::string out;
  out.reserve(32 + slots.size() * 96 + (note ? note->size() : 0));
  std::string storage;
  out += "{\"files\": [";
  bool anyEntry = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    const auto stored = storedFiles.find(i);
    if (!stored)
      continue;
    if (anyEntry)
      out += ", ";
    anyEntry = true;
    out += "{\"filename\": ";
    appendLogValue(out, *stored, homeFolder, storage);
    if (slot.suggestedName)
      appendLogMember(out, "name", *slot.suggestedName, homeFolder, storage);
    if (slot.title)
      appendLogMember(out, "title", *slot.title, homeFolder, storage);
    if (const auto link = sharedLinks.find(i))
      appendLogMember(out, "url", *link, homeFolder, storage);
    out += '}';
  }
  out += "], \"note\": ";
  appendLogValue(out, note ? std::string_view(*note) : std::string_view(), homeFolder, storage);
  out += '}';
  return out;
}

void writeManifest(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                   const SlotTexts& sharedLinks, const std::optional<std::string>& note,
                   const platform::URL& packageURL, ShareViewController& controller,
                   platform::Env& env) {
  // The prefix goes in front of the text in place: for thousands of files the text is megabytes,
  // and "prefix" + text would hold it twice. The log takes the line rather than copy it, and it
  // is gone before the manifest's bytes are made (assigning an empty string would keep its
  // buffer).
  {
    std::string line =
        manifestLogText(slots, storedFiles, sharedLinks, note, env.homeDirectory().string());
    line.insert(0, "ShareExtension manifest: ");
    log::log().emitTaking(log::ZkLogLevel_info, std::move(line));
  }
  // The log text's pages, about as many as the manifest's bytes will take, go back before those
  // bytes are made.
  platform::returnFreedPages(slots.size());

  const std::string bytes = serializeManifest(slots, storedFiles, sharedLinks, note);
  if (auto error = env.writeFile(packageURL.appending("Info.json").path(), bytes)) {
    // The package is still handed over, but the main application will find no usable manifest:
    // leave a trace of why.
    log::log().emit(log::ZkLogLevel_error,
                    "ShareExtension: failed to write manifest: " + error->description());
  }

  controller.openInApp(packageURL);
}

}  // namespace tessary::extension
