#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryShareExtension/Slot.h"
#include "platform/Env.h"
#include "platform/URL.h"

namespace tessary::extension {

class ShareViewController;

// The "Info.json" entry for one slot: "filename" always, "name", "title" and "url" when the slot
// has them. None when the slot's file was not stored.
std::optional<nlohmann::json> manifestEntry(const Slot& slot,
                                            const std::map<std::string, std::string>& storedFiles,
                                            const std::map<std::string, std::string>& sharedLinks);

// The whole manifest: "files" in slot order and "note", the empty string when there is none.
nlohmann::json makeManifest(const std::vector<Slot>& slots,
                            const std::map<std::string, std::string>& storedFiles,
                            const std::map<std::string, std::string>& sharedLinks,
                            const std::optional<std::string>& note);

// The manifest's bytes: pretty-printed, keys sorted, UTF-8; makeManifest's objects as
// nlohmann::json dumps them with an indent of two, and a final line break. Written in one pass
// straight from the post's results, as a post of thousands of files would otherwise spend most of
// the manifest's time building and walking those objects.
std::string serializeManifest(const std::vector<Slot>& slots,
                              const std::map<std::string, std::string>& storedFiles,
                              const std::map<std::string, std::string>& sharedLinks,
                              const std::optional<std::string>& note);

// The text of the manifest's log line after "ShareExtension manifest: ", on one line. Each string
// is masked on its own (log::redact with `homeFolder`) before it is quoted and escaped, so that a
// tab or a line break in it still parts a key word from its value and one value cannot take in
// the key word of the next. A space follows each ":" and "," for the masking the log file applies
// to the whole line again. Written in one pass, like serializeManifest, and the same text as
// makeManifest's objects walked in order with each string masked and quoted.
std::string manifestLogText(const std::vector<Slot>& slots,
                            const std::map<std::string, std::string>& storedFiles,
                            const std::map<std::string, std::string>& sharedLinks,
                            const std::optional<std::string>& note, std::string_view homeFolder);

// Writes "Info.json" into the package once every load job has finished, then hands the package
// to the main application through `controller`. Main thread.
void writeManifest(const std::vector<Slot>& slots,
                   const std::map<std::string, std::string>& storedFiles,
                   const std::map<std::string, std::string>& sharedLinks,
                   const std::optional<std::string>& note, const platform::URL& packageURL,
                   ShareViewController& controller, platform::Env& env);

}  // namespace tessary::extension
