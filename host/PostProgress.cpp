#include "host/PostProgress.h"

#include <string>

#include "platform/WriteAll.h"

namespace tessary::host {

PostProgress::PostProgress(platform::Env& env, const platform::ByteCounter& counter,
                           std::uint64_t total, ComposeSheet* sheet, bool terminalLine,
                           std::optional<int> reportFd)
    : counter_(counter),
      total_(total),
      sheet_(sheet),
      line_(env, terminalLine, total),
      reportFd_(reportFd) {
  report(0);
}

void PostProgress::report(std::uint64_t stored) {
  if (reportFd_)
    platform::writeAll(*reportFd_, std::to_string(stored) + ' ' + std::to_string(total_) + '\n');
}

void PostProgress::update() {
  const std::uint64_t stored = counter_.total();
  if (sheet_)
    sheet_->showProgress(stored, total_);
  // Also when nothing more was stored: a copy that stalls past the line's delay still shows
  // how far it has come.
  line_.add(stored - shown_);
  if (stored != shown_)
    report(stored);
  shown_ = stored;
}

void PostProgress::finish() {
  // The last copies may end after the last tick.
  if (const std::uint64_t stored = counter_.total(); stored != shown_) {
    report(stored);
    shown_ = stored;
  }
  line_.finish();
}

}  // namespace tessary::host
