#pragma once

// The compose sheet the host shows before a post: the sheet's title, what is being shared, and a
// note field with Post and Cancel. The host picks the kind of sheet (a terminal's, a desktop
// window); the pipeline sees only this interface.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/Attachments.h"

namespace tessary::host {

struct SheetResult {
  bool posted = false;
  // What the user typed, every byte of it, line breaks included. Empty when the user posted at
  // once or cancelled.
  std::string note = {};
  // Posted from a desktop sheet: the activation token it got for the application, if any.
  std::optional<std::string> activationToken = {};
  // The sheet never appeared (a desktop sheet with no display it can open, or no helper to show
  // it): neither posted nor cancelled. `problem` says why, in a sentence.
  bool unavailable = false;
  std::string problem = {};
};

// Main thread only.
class ComposeSheet {
 public:
  virtual ~ComposeSheet() = default;

  // Shows the sheet and blocks until the user posts or cancels. A sheet may stay open after it
  // returns, to show the post's progress, until close().
  virtual SheetResult run(const std::string& title, const std::vector<ItemPreview>& items) = 0;

  // `stored` of `total` files are in the package. A sheet without a progress display ignores it.
  virtual void showProgress(std::uint64_t /*stored*/, std::uint64_t /*total*/) {}

  // The post has ended; the sheet goes away. Called once, also after a cancel.
  virtual void close() {}
};

}  // namespace tessary::host
