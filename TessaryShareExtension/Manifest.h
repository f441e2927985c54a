#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryShareExtension/PostResults.h"
#include "TessaryShareExtension/Slot.h"
#include "platform/Env.h"
#include "platform/URL.h"

namespace tessary::extension {

class ShareViewController;

// The manifest's strings are valid UTF-8: they were repaired when the slot, the post's results
// and the note were made (see Slot and PostResults), and are written as they are.

// Info.json's bytes, which the main application reads: an object of "files" (in slot order, an
// entry for each slot whose file was stored: "filename" always, "name", "title" and "url" when
// the slot has them) and "note" (the empty string when there is none). Members sorted, indented
// by two spaces a level, strings escaped as nlohmann::json's dump escapes them, a final line
// break. Written in one pass straight from the post's results, as a post of thousands of files
// would otherwise spend most of the manifest's time building and walking objects.
std::string serializeManifest(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                              const SlotTexts& sharedLinks, const std::optional<std::string>& note);

// The text of the manifest's log line after "ShareExtension manifest: ", on one line. Each string
// is masked on its own (log::redact with `homeFolder`) before it is quoted and escaped, so that a
// tab or a line break in it still parts a key word from its value and one value cannot take in
// the key word of the next. A space follows each ":" and "," for the masking the log file applies
// to the whole line again. The same members in the same order as serializeManifest.
std::string manifestLogText(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                            const SlotTexts& sharedLinks, const std::optional<std::string>& note,
                            std::string_view homeFolder);

// Writes "Info.json" into the package once every load job has finished, then hands the package
// to the main application through `controller`. Main thread.
void writeManifest(const std::vector<Slot>& slots, const SlotTexts& storedFiles,
                   const SlotTexts& sharedLinks, const std::optional<std::string>& note,
                   const platform::URL& packageURL, ShareViewController& controller,
                   platform::Env& env);

}  // namespace tessary::extension
