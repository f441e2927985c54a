#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ItemProvider.h"

namespace tessary::platform {

// One shared item of a share request: its attachments, in order, and its title as plain text.
// Either may be absent.
struct ExtensionItem {
  std::optional<std::vector<std::shared_ptr<ItemProvider>>> attachments;
  std::optional<std::string> attributedTitle;
};

}  // namespace tessary::platform
