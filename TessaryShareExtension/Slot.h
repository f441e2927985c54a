#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ItemProvider.h"

namespace tessary::extension {

// One file destined for the package: where to load it from, in which type, and what to call it.
// A plain value, made by classifyAttachments(); the providers are shared with the share request
// until the post takes its items, and a post lets go of each once its load has completed. The
// rest is not changed afterwards. Its texts are valid UTF-8: names and titles come from outside,
// and are repaired (ill-formed bytes become U+FFFD) once, as the slot is made.
struct Slot {
  // A fresh identifier for this slot alone. Keys the post's result maps; never part of a file
  // name.
  std::string key = {};
  std::shared_ptr<platform::ItemProvider> fileProvider = {};
  // The uniform type identifier the file is loaded in.
  std::string fileIdentifier = {};
  // The extension of the stored copy, without the dot; may be empty.
  std::string fileExtension = {};
  // A provider of the same item whose link belongs to this file; null when there is none.
  std::shared_ptr<platform::ItemProvider> urlProvider = {};
  // fileProvider's suggested name, as it was when the slot was made.
  std::optional<std::string> suggestedName = {};
  // The item's title with white space trimmed at both ends; empty when it was only white space,
  // absent when the item had none.
  std::optional<std::string> title = {};
};

}  // namespace tessary::extension
