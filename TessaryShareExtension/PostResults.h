#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/Utf8.h"

namespace tessary::extension {

// A text for some of a post's slots, by the slot's index: all the texts in one string, and where
// each slot's lies in it. A post of 100,000 files keeps a few dozen bytes for each stored name,
// where a map would keep a node and two strings.
class SlotTexts {
 public:
  SlotTexts() = default;
  // Room for the texts of `slots` slots of about `textSize` bytes each.
  SlotTexts(std::size_t slots, std::size_t textSize) {
    spans_.reserve(slots);
    text_.reserve(slots * textSize);
  }

  // Gives `slot` the text `text`. A second text for the same slot replaces the first, whose bytes
  // stay behind unused.
  void set(std::size_t slot, std::string_view text) {
    if (slot >= spans_.size())
      spans_.resize(slot + 1);
    if (spans_[slot].offset == kNone)
      ++count_;
    spans_[slot] = {text_.size(), text.size()};
    text_ += text;
  }

  // The text of `slot`, or none.
  std::optional<std::string_view> find(std::size_t slot) const {
    if (slot >= spans_.size() || spans_[slot].offset == kNone)
      return std::nullopt;
    return std::string_view(text_).substr(spans_[slot].offset, spans_[slot].size);
  }

  // How many slots have a text.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Span {
    std::size_t offset = kNone;
    std::size_t size = 0;
  };
  std::string text_;
  std::vector<Span> spans_;
  std::size_t count_ = 0;
};

// What the load jobs of one post find out, shared by reference between the jobs and the group
// notification. The jobs record through recordStored() and recordLink(), which take
// `resultsLock` around each single update and make the text valid UTF-8 as it comes in, so that
// the manifest writes the texts as they are.
struct PostResults {
  // For a post of `slots` slots.
  explicit PostResults(std::size_t slots = 0) : storedFiles(slots, kStoredNameSize) {}

  // A stored file's bare name: an identifier of 26 characters, a dot and a short extension.
  static constexpr std::size_t kStoredNameSize = 32;

  platform::Mutex resultsLock;
  SlotTexts storedFiles GUARDED_BY(resultsLock);  // slot index -> stored file's bare name
  SlotTexts sharedLinks GUARDED_BY(resultsLock);  // slot index -> link text
  platform::DispatchGroup loadGroup;

  void recordStored(std::size_t slot, std::string_view name) EXCLUDES(resultsLock) {
    std::string valid = platform::makeValidUtf8(name);
    platform::MutexLock lock(resultsLock);
    storedFiles.set(slot, valid);
  }
  // A link is any text a provider hands over.
  void recordLink(std::size_t slot, std::string_view text) EXCLUDES(resultsLock) {
    std::string valid = platform::makeValidUtf8(text);
    platform::MutexLock lock(resultsLock);
    sharedLinks.set(slot, valid);
  }

  // Copies of the texts as they are now; once `loadGroup` has drained they are final.
  SlotTexts stored() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return storedFiles;
  }
  SlotTexts links() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return sharedLinks;
  }

  // The texts themselves, moved out rather than copied: for the one reader after `loadGroup` has
  // drained.
  SlotTexts takeStored() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return std::exchange(storedFiles, SlotTexts());
  }
  SlotTexts takeLinks() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return std::exchange(sharedLinks, SlotTexts());
  }
};

}  // namespace tessary::extension
