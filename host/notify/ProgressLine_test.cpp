/*
 * Drives the progress line with made-up times and byte counts, so no test waits for a real clock.
 * The first test joins everything update and finish return and compares it with the exact terminal
 * bytes, the second checks the wording and rounding of single lines, and the third runs
 * StoringProgress on a stub environment whose clock is set by hand.
 */
#include "host/notify/ProgressLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "host/notify/testing/StubEnv.h"

namespace tessary::notify {
namespace {

using std::chrono::milliseconds;

// Decimal, like the units the line prints: 1 MB is 1,000,000 bytes.
constexpr std::uint64_t kMB = 1000 * 1000;

// What the line writes, in order, for a store of 10 MB.
TEST(ProgressLine, WritesFromTheTimesAndBytesItIsGiven) {
  struct Step {
    long ms = 0;
    std::uint64_t stored = 0;
    // When set, the step calls finish() and its ms and stored are ignored.
    bool finish = false;
  };
  struct Row {
    const char* name;
    bool enabled = true;
    std::vector<Step> steps;
    std::string expected;
  };
  const std::string clear = "\r\x1b[K";
  const auto line = [](const char* text) { return "\r" + std::string(text) + "\x1b[K"; };
  // Times count from the start of the store. In the ten-a-second row, 550 and 599 fall within 100
  // ms of the line at 500, 600 is exactly 100 ms later and is written, and 699 is 99 ms after that
  // and is dropped. In the stalled row the unchanged text at 700 does not restart the interval, so
  // 750 is measured from 500 and gets through. The step at 900 after a finish writes nothing,
  // because finish disables the line.
  const Row rows[] = {
      {.name = "a store quicker than half a second shows nothing",
       .steps = {{.ms = 0, .stored = 0}, {.ms = 499, .stored = 10 * kMB}, {.finish = true}},
       .expected = ""},
      {.name = "the line appears at half a second and is cleared at the end",
       .steps = {{.ms = 100, .stored = kMB},
                 {.ms = 500, .stored = 2 * kMB},
                 {.finish = true},
                 {.ms = 900, .stored = 3 * kMB}},
       .expected = line("Storing 2.0 MB of 10.0 MB (20%)") + clear},
      {.name = "at most ten lines a second",
       .steps = {{.ms = 500, .stored = 1 * kMB},
                 {.ms = 550, .stored = 2 * kMB},
                 {.ms = 599, .stored = 3 * kMB},
                 {.ms = 600, .stored = 4 * kMB},
                 {.ms = 699, .stored = 5 * kMB},
                 {.ms = 1000, .stored = 10 * kMB},
                 {.finish = true}},
       .expected = line("Storing 1.0 MB of 10.0 MB (10%)") +
                   line("Storing 4.0 MB of 10.0 MB (40%)") +
                   line("Storing 10.0 MB of 10.0 MB (100%)") + clear},
      {.name = "a stalled store is not rewritten",
       .steps = {{.ms = 500, .stored = kMB},
                 {.ms = 700, .stored = kMB},
                 {.ms = 750, .stored = 2 * kMB},
                 {.finish = true}},
       .expected = line("Storing 1.0 MB of 10.0 MB (10%)") +
                   line("Storing 2.0 MB of 10.0 MB (20%)") + clear},
      {.name = "standard error is not a terminal",
       .enabled = false,
       .steps = {{.ms = 600, .stored = kMB}, {.ms = 2000, .stored = 5 * kMB}, {.finish = true}},
       .expected = ""},
  };
  for (const Row& row : rows) {
    // A new object for each row, since the line remembers its last text and time, and finish is
    // permanent.
    ProgressLine progress(row.enabled);
    std::string written;
    for (const Step& step : row.steps) {
      written += step.finish ? progress.finish()
                             : progress.update(step.stored, 10 * kMB, milliseconds(step.ms));
    }
    EXPECT_EQ(written, row.expected) << row.name;
  }
}

TEST(ProgressLine, Describes) {
  struct Row {
    std::uint64_t stored;
    std::uint64_t total;
    std::string expected;
  };
  // Sizes round to the nearest tenth: 1049 bytes give 10 tenths, "1.0 kB", and 1050 give 11, "1.1
  // kB". 999949 stays at "999.9 kB", while 999950 rounds up to 1000.0 and moves on to "1.0 MB".
  // The percentage comes from the raw bytes, so 999950 of 1000000 is 99.995 and shows 99%. The
  // largest 64-bit value covers the last unit, EB.
  const Row rows[] = {
      // A total of zero is not known.
      {.stored = 5 * kMB, .total = 0, .expected = "Storing 5.0 MB"},
      {.stored = 1, .total = 999, .expected = "Storing 1 byte of 999 bytes (0%)"},
      {.stored = 1000, .total = 1049, .expected = "Storing 1.0 kB of 1.0 kB (95%)"},
      {.stored = 1050, .total = 999949, .expected = "Storing 1.1 kB of 999.9 kB (0%)"},
      // Rounded down, so that 100% is only ever shown when everything is stored.
      {.stored = 999950, .total = 1000000, .expected = "Storing 1.0 MB of 1.0 MB (99%)"},
      {.stored = 45600000,
       .total = 7 * kMB * 1000 * 1000,
       .expected = "Storing 45.6 MB of 7.0 TB (0%)"},
      // A file that grew while it was copied.
      {.stored = 12 * kMB, .total = 10 * kMB, .expected = "Storing 12.0 MB of 10.0 MB (100%)"},
      {.stored = std::numeric_limits<std::uint64_t>::max(),
       .total = std::numeric_limits<std::uint64_t>::max(),
       .expected = "Storing 18.4 EB of 18.4 EB (100%)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ProgressLine::describe(row.stored, row.total), row.expected);
}

// The copy path's counter: the time is its Env's clock since the store began, and the line is
// cleared when the progress ends, finished or not.
TEST(StoringProgress, TimesFromItsStartAndClearsAtTheEnd) {
  testing::StubEnv env;
  // A start far from zero shows that only the time since construction counts.
  env.clock = 5000.0;
  {
    StoringProgress progress(env, true, 4 * kMB);
    // 0.4 s is under the half-second delay, so nothing is written, but the bytes are still added
    // to the total.
    env.clock = 5000.4;
    progress.add(kMB);
    // At 0.6 s the first line appears, with both adds in it: 2 of 4 MB, 50%.
    env.clock = 5000.6;
    progress.add(kMB);
    EXPECT_EQ(env.standardError(), "\rStoring 2.0 MB of 4.0 MB (50%)\x1b[K");
  }
  // Leaving the scope ran the destructor, which appended the clearing bytes although only half was
  // stored.
  EXPECT_EQ(env.standardError(), "\rStoring 2.0 MB of 4.0 MB (50%)\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace tessary::notify
