#include "host/notify/ProgressLine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/Env.h"

namespace tessary::notify {

std::string ProgressLine::update(std::uint64_t stored, std::uint64_t total,
                                 std::chrono::nanoseconds elapsed) {
  if (!enabled_ || elapsed < kDelay)
    return {};
  if (shown_ && elapsed - lastWrite_ < kInterval)
    return {};
  std::string text = describe(stored, total);
  // An unchanged line is not written again: a stalled copy costs the terminal nothing.
  if (shown_ && text == lastText_)
    return {};
  shown_ = true;
  lastWrite_ = elapsed;
  lastText_ = text;
  // Carriage return, the line, and clear to the end of the line: a shorter line leaves nothing
  // of a longer one behind.
  return "\r" + text + "\x1b[K";
}

std::string ProgressLine::finish() {
  const bool wasShown = shown_;
  enabled_ = false;
  shown_ = false;
  return wasShown ? "\r\x1b[K" : "";
}

std::string ProgressLine::describe(std::uint64_t stored, std::uint64_t total) {
  std::string text = "Storing " + formatSize(stored);
  // A total of zero is one that is not known: there is nothing to compare with.
  if (total > 0) {
    // Rounded down, so that 100% means done; a file that grew while it was copied stops at 100.
    const double percent =
        std::floor(100.0 * static_cast<double>(stored) / static_cast<double>(total));
    text += " of " + formatSize(total) + " (" +
            std::to_string(static_cast<int>(std::min(percent, 100.0))) + "%)";
  }
  return text;
}

std::string ProgressLine::formatSize(std::uint64_t bytes) {
  if (bytes == 1)
    return "1 byte";
  if (bytes < 1000)
    return std::to_string(bytes) + " bytes";
  static constexpr std::array<const char*, 6> kUnits = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // Tenths of the unit, rounded to nearest; a value that rounds up to 1000 moves to the next
  // unit, so that 999 999 bytes read "1.0 MB" and not "1000.0 kB".
  std::uint64_t divisor = 1000;
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && bytes / divisor >= 1000) {
    divisor *= 1000;
    ++unit;
  }
  const std::uint64_t tenth = divisor / 10;
  std::uint64_t tenths = bytes / tenth + (bytes % tenth * 2 >= tenth ? 1 : 0);
  if (tenths == 10000 && unit + 1 < kUnits.size()) {
    ++unit;
    tenths = 10;
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

StoringProgress::StoringProgress(platform::Env& env, bool enabled, std::uint64_t bytesToStore)
    : env_(env), start_(env.now()), total_(bytesToStore), line_(enabled) {}

StoringProgress::~StoringProgress() {
  finish();
}

void StoringProgress::add(std::uint64_t bytes) {
  const double now = env_.now();
  stored_ += bytes;
  write(line_.update(stored_, total_,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(now - start_))));
}

void StoringProgress::finish() {
  write(line_.finish());
}

void StoringProgress::write(const std::string& bytes) {
  if (!bytes.empty())
    env_.writeToStandardError(bytes);
}

}  // namespace tessary::notify
