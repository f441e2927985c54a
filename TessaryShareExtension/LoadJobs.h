#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessaryShareExtension/PostResults.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/URL.h"

namespace tessary::extension {

// What a file job keeps from the moment its load is requested.
struct FileJob {
  std::shared_ptr<PostResults> results;
  // The slot's index, under which the stored name is recorded, and its key, for the log: a view
  // of the slot's own, which outlives the job's one call.
  std::size_t slot;
  std::string_view key;
  std::string fileExtension;
  platform::URL filesURL;
  // Whoever watches the post's progress hands over a platform::CopyReportingEnv.
  platform::Env* env;
};

// What a link job keeps.
struct LinkJob {
  std::shared_ptr<PostResults> results;
  std::size_t slot;
};

// The completion of a slot's file load: copies the loaded file into the package's "Files" folder
// under a fresh name and records that name. Runs on whatever thread the provider calls back on,
// and leaves the post's load group exactly once, as its last action.
void storeSlotFile(const FileJob& job, const std::optional<platform::URL>& fileURL,
                   const std::optional<platform::Error>& error);

// The completion of a slot's link load: records the link's text when the item is a web link.
// Same threading and group rule as storeSlotFile. Logs nothing.
void recordSlotLink(const LinkJob& job, const std::any& item,
                    const std::optional<platform::Error>& error);

}  // namespace tessary::extension
