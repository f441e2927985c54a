#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ids/ZkUUID.h"
#include "platform/ItemProvider.h"

namespace tessary::extension {

// How a slot's file is loaded and stored; one is shared by the slots of a post that load the
// same type.
struct SlotFileType {
  // The uniform type identifier the file is loaded in.
  std::string identifier = {};
  // The extension of the stored copy, without the dot; may be empty.
  std::string extension = {};
};

// One file destined for the package: where to load it from, in which type, and what to call it.
// A plain value, made by classifyAttachments(); the providers are shared with the share request
// until the post takes its items, and a post lets go of each once its load has completed. The
// rest is not changed afterwards. Its texts are valid UTF-8: names and titles come from outside,
// and are repaired (ill-formed bytes become U+FFFD) once, as the slot is made.
//
// A post of 100,000 files holds 100,000 slots until its manifest is written, so what several
// slots have in common (the file type, an item's title) is shared, and the key is held in place.
struct Slot {
  // A fresh identifier for this slot alone, for the log; never part of a file name.
  ids::ZkId key = {};
  std::shared_ptr<platform::ItemProvider> fileProvider = {};
  // A provider of the same item whose link belongs to this file; null when there is none.
  std::shared_ptr<platform::ItemProvider> urlProvider = {};
  // Null only in a slot made by hand without one: its type and extension are then empty.
  std::shared_ptr<const SlotFileType> fileType = {};
  // fileProvider's suggested name, as it was when the slot was made.
  std::optional<std::string> suggestedName = {};
  // The item's title with white space trimmed at both ends, shared by the item's slots; empty
  // when it was only white space, null when the item had none.
  std::shared_ptr<const std::string> title = {};

  const std::string& fileIdentifier() const { return fileType ? fileType->identifier : kNone; }
  const std::string& fileExtension() const { return fileType ? fileType->extension : kNone; }

 private:
  static inline const std::string kNone;
};

}  // namespace tessary::extension
