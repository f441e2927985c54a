#include "host/PostProgress.h"

namespace tessary::host {

PostProgress::PostProgress(platform::Env& env, const platform::ByteCounter& counter,
                           std::uint64_t total, ComposeSheet* sheet, bool terminalLine)
    : counter_(counter), total_(total), sheet_(sheet), line_(env, terminalLine, total) {}

void PostProgress::update() {
  const std::uint64_t stored = counter_.total();
  if (sheet_)
    sheet_->showProgress(stored, total_);
  // Also when nothing more was stored: a copy that stalls past the line's delay still shows
  // how far it has come.
  line_.add(stored - shown_);
  shown_ = stored;
}

void PostProgress::finish() {
  line_.finish();
}

}  // namespace tessary::host
