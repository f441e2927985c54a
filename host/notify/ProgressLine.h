#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessary::platform {
class Env;
}

namespace tessary::notify {

// The line that tells a user at a terminal how far the storing of a large post has come. It
// only decides what to write; the caller writes it to standard error. The line appears once
// storing has taken half a second (a quick post shows nothing), is rewritten in place at most
// ten times a second, and is cleared when storing ends, so that what the program prints next
// starts on a clean line.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};

  // A line that is disabled (standard error is not a terminal) never writes anything.
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  // The bytes to write for `stored` of `total` bytes stored after `elapsed`; often none.
  [[nodiscard]] std::string update(std::uint64_t stored, std::uint64_t total,
                                   std::chrono::nanoseconds elapsed);

  // The bytes that clear the line when it was shown. Later updates write nothing.
  [[nodiscard]] std::string finish();

  // "Storing 1.2 MB of 45.6 MB (2%)"; "Storing 1.2 MB" when the total is zero (not known).
  [[nodiscard]] static std::string describe(std::uint64_t stored, std::uint64_t total);

  // `bytes` in decimal units with one decimal: "999 bytes", "1.0 kB", "45.6 MB".
  [[nodiscard]] static std::string formatSize(std::uint64_t bytes);

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::nanoseconds lastWrite_{};
  std::string lastText_;
};

// A ProgressLine fed with the bytes stored so far, written to standard error through `env` and
// timed by env.now() from the moment of construction. One thread, the one that made it: the
// host's progress ticks read the copies' shared counter on the main thread and pass on what it
// says, so the line itself is never shared.
class StoringProgress {
 public:
  // `enabled` is whether standard error is a terminal; `bytesToStore` is zero when not known.
  // `env` must outlive this object.
  StoringProgress(platform::Env& env, bool enabled, std::uint64_t bytesToStore);
  ~StoringProgress();
  StoringProgress(const StoringProgress&) = delete;
  StoringProgress& operator=(const StoringProgress&) = delete;

  // `bytes` more have been stored.
  void add(std::uint64_t bytes);

  // Clears the line. Called by the destructor when not before.
  void finish();

 private:
  void write(const std::string& bytes);

  platform::Env& env_;
  const double start_;
  std::uint64_t total_;
  std::uint64_t stored_ = 0;
  ProgressLine line_;
};

}  // namespace tessary::notify
