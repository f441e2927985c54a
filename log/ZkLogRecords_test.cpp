#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "log/LogLine.h"
#include "log/ZkLog.h"
#include "log/testing/LogFacilityTest.h"
#include "platform/testing/WaitUntil.h"

// Outside any namespace, and exported with the rest of the test program, so that the stack lines
// name it.
[[gnu::noinline]] std::vector<std::string> zkLogTestStackFromHere() {
  auto lines = tessary::platform::Env::Default().callStackSymbols();
  __asm__ __volatile__("" ::: "memory");  // keep this frame
  return lines;
}

namespace tessary::log {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// 2025-03-01 09:15:42 UTC.
const auto kDate = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
                   std::chrono::minutes{15} + std::chrono::seconds{42};
constexpr std::string_view kMainMark = "\u25FD\uFE0F";
constexpr std::string_view kWorkerMark = "\U0001F680";

// 2025-03-01T09:15:42Z, digits anywhere.
bool isTimestamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
      return false;
  }
  return true;
}

class LogRecordTest : public testing::LogFacilityTest {
 protected:
  void SetUp() override {
    LogFacilityTest::SetUp();
    env.date = kDate;
    env.fixedClock = true;
    env.clock = 100.0;
  }

  // An object in debug mode whose records are 1.234 seconds after its start.
  std::shared_ptr<ZkLog> makeDebugLog() {
    auto log = makeLog();
    log->setDebug(true);
    log->setLevel(ZkLogLevel_all);
    env.clock = 101.234;
    env.clearOutput();
    return log;
  }
};

// The example of log/LogLine.h.
TEST_F(LogRecordTest, FileAndScreenLineOfATypicalRecord) {
  auto log = makeDebugLog();
  log->log(ZkLogLevel_info, "/src/app/Share/Controller", "f()", 54, std::nullopt, "hello",
           std::any());
  EXPECT_EQ(currentLog(), "I|*    2025-03-01T09:15:42Z [Share] hello\n");
  EXPECT_EQ(env.standardError(),
            "\u25FD\uFE0F \U0001F537 I|*    1.234 [Share] <Controller:54> hello\n");
}

TEST_F(LogRecordTest, PrefixesOfEveryLevel) {
  struct Case {
    ZkLogLevel level;
    std::string_view plain, decorated;
  };
  const Case cases[] = {
      {1, "E|*** ", "\U0001F6D1 E|*** "},
      {3, "W|**  ", "\U0001F536 W|**  "},
      {7, "U|**  ", "\U0001F536 U|**  "},
      {15, "U|*   ", "\U0001F575\U0001F3FB\u200D\u2640\uFE0F U|*   "},
      {31, "I|*   ", "\U0001F537 I|*   "},
      {63, "T|    ", "\u23F1 T|    "},
      {127, "D|    ", "\u25FE\uFE0F D|    "},
      {0, "?|    ", "\u25FD\uFE0F ?|    "},
      {2, "?|    ", "\u25FD\uFE0F ?|    "},
      {255, "?|    ", "\u25FD\uFE0F ?|    "},
  };
  auto log = makeDebugLog();
  env.stack = std::vector<std::string>{};  // no excerpt with errors and warnings
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(plainLevelPrefix(c.level), c.plain);
    EXPECT_EQ(decoratedLevelPrefix(c.level), c.decorated);
    EXPECT_EQ(plainLevelPrefix(c.level).size(), 6u);
    const std::string before = currentLog();
    env.clearOutput();
    logInfo(*log, "m", c.level);
    EXPECT_EQ(currentLog().substr(before.size()),
              std::string(c.plain) + " 2025-03-01T09:15:42Z [Share] m\n");
    EXPECT_EQ(env.standardError(), std::string(kMainMark) + " " + std::string(c.decorated) +
                                       " 1.234 [Share] <Controller:54> m\n");
  }
}

TEST_F(LogRecordTest, ThresholdLetsThroughItsOwnAndMoreSevereLevels) {
  const std::vector<ZkLogLevel> all = {0, 1, 2, 3, 7, 15, 31, 63, 127, 255};
  const std::pair<ZkLogLevel, std::set<ZkLogLevel>> cases[] = {
      {ZkLogLevel_info, {0, 1, 2, 3, 7, 15, 31}},
      {ZkLogLevel_off, {0}},
      {ZkLogLevel_warning, {0, 1, 2, 3}},
      {ZkLogLevel_all, {0, 1, 2, 3, 7, 15, 31, 63, 127, 255}},
  };
  for (const auto& [threshold, written] : cases) {
    SCOPED_TRACE(static_cast<int>(threshold));
    auto log = makeLog();
    log->setLevel(threshold);
    env.stack = std::vector<std::string>{};
    for (const ZkLogLevel level : all)
      logInfo(*log, "level " + std::to_string(level), level);
    std::set<ZkLogLevel> seen;
    for (const std::string& line : lines(currentLog()))
      seen.insert(static_cast<ZkLogLevel>(std::stoi(line.substr(line.rfind(' ') + 1))));
    EXPECT_EQ(seen, written);
  }
}

TEST_F(LogRecordTest, NoStartTimeLeavesTheElapsedFieldEmpty) {
  env.clock = 0.0;
  auto log = makeLog();
  log->setDebug(true);
  env.clearOutput();
  logInfo(*log, "hello");
  EXPECT_EQ(env.standardError(),
            std::string(kMainMark) + " \U0001F537 I|*     [Share] <Controller:54> hello\n");
}

TEST_F(LogRecordTest, ResetStartTimeRestartsTheElapsedTime) {
  auto log = makeDebugLog();
  env.clock = 200.0;
  log->resetStartTime();
  env.clock = 200.5;
  logInfo(*log, "later");
  EXPECT_THAT(env.standardError(), HasSubstr(" 0.500 [Share] "));
}

TEST_F(LogRecordTest, ErrorsAndWarningsShowTheStackWithoutSystemFrames) {
  const std::string self = platform::Env::Default().processName();
  const std::vector<std::string> kept = {
      "2   " + self + "  0x3 emit + 3",
      "9   libtessary_plugin.so      0x9 log::Plugin::run() + 9",
  };
  const std::vector<std::string> dropped = {
      "3   libdispatch.so     0x4 worker + 4",
      "4   Foundation         0x5 call + 5",
      "5   libfoo.so          0x6 CoreFoundationBridge + 6",
      "6   libc.so.6          0x7 __libc_start_main + 7",
      "7   libstdc++.so.6     0x8 std::thread::_State::_M_run() + 8",
      "8   libgcc_s.so.1      0x9 _Unwind_Backtrace + 9",
      "10  ld-linux-x86-64.so.2  0xa _dl_start_user + 10",
      "11  libglib-2.0.so.0   0xb g_main_context_dispatch + 11",
      "12  libgobject-2.0.so.0  0xc g_signal_emit + 12",
      "13  libgio-2.0.so.0    0xd g_task_thread_pool_thread + 13",
  };
  std::vector<std::string> stack = {"0   " + self + "  0x1 writeRecord + 1",
                                    "1   " + self + "  0x2 log + 2", kept[0]};
  stack.insert(stack.end(), dropped.begin(), dropped.end());
  stack.insert(stack.begin() + 7, kept[1]);
  const std::string excerpt = "\n       " + kept[0] + "\n       " + kept[1] + "\n";
  auto log = makeDebugLog();
  env.stack = stack;
  const std::string head = std::string(kMainMark) + " ";
  for (const ZkLogLevel level : {ZkLogLevel_error, ZkLogLevel_warning, ZkLogLevel_info}) {
    SCOPED_TRACE(static_cast<int>(level));
    env.clearOutput();
    logInfo(*log, "oops", level);
    const bool withStack = level != ZkLogLevel_info;
    EXPECT_EQ(env.standardError(), head + std::string(decoratedLevelPrefix(level)) +
                                       " 1.234 [Share] <Controller:54> oops" +
                                       (withStack ? excerpt : "") + "\n");
  }
  // The excerpt never reaches the file.
  EXPECT_THAT(currentLog(), Not(HasSubstr("emit")));

  // When every line is left out there is no excerpt and no extra line break.
  stack = {stack[0], stack[1]};
  stack.insert(stack.end(), dropped.begin(), dropped.end());
  env.stack = stack;
  env.clearOutput();
  logInfo(*log, "oops", ZkLogLevel_error);
  EXPECT_EQ(env.standardError(), head + "\U0001F6D1 E|***  1.234 [Share] <Controller:54> oops\n");
}

TEST_F(LogRecordTest, CallerOriginNamesAnObjectOtherThanTheMainProgram) {
  auto log = makeDebugLog();
  struct Case {
    std::optional<platform::LoadedImage> image;
    std::string origin;
  };
  const Case cases[] = {
      // The program started through a symbolic link of another name is still the program.
      {platform::LoadedImage{.name = "tshare", .isMainProgram = true}, ""},
      {platform::LoadedImage{.name = "libtessary_log.so", .isMainProgram = false},
       "@libtessary_log.so "},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    env.image = c.image;
    env.clearOutput();
    logInfo(*log, "m");
    EXPECT_EQ(env.standardError(), std::string(kMainMark) + " \U0001F537 I|*    1.234 [Share] " +
                                       c.origin + "<Controller:54> m\n");
  }
}

// The main bundle names an executable that is not this program's file, as when the program runs
// under the name of a symbolic link: a record logged from the program still has no origin.
TEST_F(LogRecordTest, CodeOfTheMainProgramHasNoOriginWhateverItsName) {
  platform::Bundle bundle = applicationBundle(kBundleIdentifier);
  bundle.infoDictionary["CFBundleExecutable"] = "tessary-share";
  platform::setMainBundle(bundle);
  auto log = makeDebugLog();
  logInfo(*log, "from the program");
  EXPECT_EQ(env.standardError(), std::string(kMainMark) +
                                     " \U0001F537 I|*    1.234 [Share] <Controller:54> from the "
                                     "program\n");
}

// The frames that the writer counts for the excerpt are the ones it means, whatever the
// compiler inlined.
TEST_F(LogRecordTest, RealStackFramesLineUpWithTheWriter) {
  auto log = makeDebugLog();
  logInfo(*log, "from here", ZkLogLevel_warning);
  log->logFormat(ZkLogLevel_warning, "/a/b/c", "f()", 7, std::nullopt, "format %d", 7);
  EXPECT_THAT(lines(env.standardError()), Contains(HasSubstr("[Share] <Controller:54> from here")));
  EXPECT_THAT(lines(env.standardError()), Contains(HasSubstr("[b] <c:7> format 7")));

  const auto stacks = env.realStacks();
  ASSERT_EQ(stacks.size(), 2u);
  for (const auto& stack : stacks)
    ASSERT_GE(stack.size(), 3u);
  EXPECT_THAT(stacks[0][0], HasSubstr("log::ZkLog::writeRecord("));
  EXPECT_THAT(stacks[0][1], HasSubstr("log::ZkLog::log("));
  EXPECT_THAT(stacks[0][2], Not(HasSubstr("log::ZkLog::")));
  EXPECT_THAT(stacks[1][1], HasSubstr("log::ZkLog::logFormat("));
}

// The columns of a stack line: frame number, image, address, then symbol + offset.
struct StackColumns {
  unsigned long number;
  std::string image, symbol;
};
std::optional<StackColumns> stackColumns(const std::string& line) {
  std::istringstream in(line);
  StackColumns columns;
  std::string address;
  if (!(in >> columns.number >> columns.image >> address) || !address.starts_with("0x") ||
      address.size() < 3 || address.find_first_not_of("0123456789abcdef", 2) != std::string::npos) {
    return std::nullopt;
  }
  std::string rest;
  std::getline(in >> std::ws, rest);
  const auto plus = rest.rfind(" + ");
  if (plus == std::string::npos || plus == 0 || plus + 3 == rest.size() ||
      rest.find_first_not_of("0123456789", plus + 3) != std::string::npos) {
    return std::nullopt;
  }
  columns.symbol = rest.substr(0, plus);
  return columns;
}

TEST_F(LogRecordTest, StackLinesStartWithTheCallerInTheColumnsOfTheEnv) {
  const std::vector<std::string> stack = zkLogTestStackFromHere();
  ASSERT_GE(stack.size(), 2u);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    SCOPED_TRACE(stack[i]);
    const auto columns = stackColumns(stack[i]);
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(columns->number, i);
  }
  const auto caller = stackColumns(stack[0]);
  EXPECT_EQ(caller->image, platform::Env::Default().processName());
  EXPECT_THAT(caller->symbol, StartsWith("zkLogTestStackFromHere"));
}

TEST_F(LogRecordTest, OnlyErrorsAndWarningsSyncTheFile) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    auto log = makeLog();
    log->setDebug(debug);
    log->setLevel(ZkLogLevel_all);
    env.stack = std::vector<std::string>{};
    std::vector<ZkLogLevel> syncing;
    for (const ZkLogLevel level : {0, 1, 2, 3, 7, 15, 31, 63, 127, 255}) {
      const int before = env.files.syncs;
      logInfo(*log, "m", static_cast<ZkLogLevel>(level));
      if (env.files.syncs != before)
        syncing.push_back(static_cast<ZkLogLevel>(level));
    }
    EXPECT_THAT(syncing, ElementsAre(ZkLogLevel_error, ZkLogLevel_warning));
  }
  // Nor does an error above the threshold.
  auto log = makeLog();
  log->setLevel(ZkLogLevel_off);
  const int before = env.files.syncs;
  logInfo(*log, "dropped", ZkLogLevel_error);
  EXPECT_EQ(env.files.syncs, before);
}

TEST_F(LogRecordTest, WithoutDebugNothingReachesTheScreen) {
  auto log = makeLog();
  env.clearOutput();
  logInfo(*log, "quiet", ZkLogLevel_error);
  EXPECT_THAT(env.standardError(), IsEmpty());
  EXPECT_THAT(currentLog(), HasSubstr("E|***  2025-03-01T09:15:42Z [Share] quiet"));
}

TEST_F(LogRecordTest, BothLinesCarryTheRedactedMessage) {
  const std::string message = "sent to jane.doe@example.com from /home/jane/x.pdf \xff";
  env.home = "/home/jane";
  auto log = makeDebugLog();
  logInfo(*log, message);
  const std::string safe = "sent to <email> from /home/<user>/x.pdf \xEF\xBF\xBD";
  EXPECT_EQ(currentLog(), "I|*    2025-03-01T09:15:42Z [Share] " + safe + "\n");
  EXPECT_EQ(
      env.standardError(),
      std::string(kMainMark) + " \U0001F537 I|*    1.234 [Share] <Controller:54> " + safe + "\n");
}

// A file name can carry line breaks and terminal sequences; neither may forge a line in the log
// or reach the terminal as such. The stack excerpt keeps its own line breaks.
TEST_F(LogRecordTest, ControlCharactersInMessagesAreWrittenAsVisibleEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"first\nI|*    2025-03-01T09:15:42Z [Share] forged",
       "first\\nI|*    2025-03-01T09:15:42Z [Share] forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1B[2J\x1B]0;title\x07 name.pdf", "\\x1B[2J\\x1B]0;title\\x07 name.pdf"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
      {"c1 \xC2\x9B"
       "31m next\xC2\x85line",
       "c1 \\u009B31m next\\u0085line"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xC2\xA0 stays", "caf\xC3\xA9 \xE2\x80\xA8 \xC2\xA0 stays"},
      // Masked before it is escaped: the tab still parts the key word from its value.
      {"password\thunter2", "password=<redacted>"},
  };
  auto log = makeDebugLog();
  env.stack = std::vector<std::string>{"0 w", "1 l", "2   tessary  0x3 emit + 3"};
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(shown);
    env.clearOutput();
    const std::size_t before = currentLog().size();
    logInfo(*log, message);
    EXPECT_EQ(currentLog().substr(before), "I|*    2025-03-01T09:15:42Z [Share] " + shown + "\n");
    EXPECT_EQ(env.standardError(), std::string(kMainMark) +
                                       " \U0001F537 I|*    1.234 [Share] <Controller:54> " + shown +
                                       "\n");
  }
  env.clearOutput();
  logInfo(*log, "two\nlines", ZkLogLevel_error);
  EXPECT_THAT(env.standardError(),
              HasSubstr("> two\\nlines\n       2   tessary  0x3 emit + 3\n\n"));
}

TEST_F(LogRecordTest, FormatFormExpandsPrintfStyle) {
  auto log = makeLog();
  const std::string longName(600, 'x');
  log->logFormat(ZkLogLevel_info, "/src/app/Share/Controller", "f()", 54,
                 std::optional<std::string>("Net"), "stored %s (%d bytes, %.1f%%)",
                 longName.c_str(), 12, 99.5);
  EXPECT_EQ(currentLog(),
            "I|*    2025-03-01T09:15:42Z [Net] stored " + longName + " (12 bytes, 99.5%)\n");
}

TEST_F(LogRecordTest, FailedWriteLosesTheLineAndNothingElse) {
  auto log = makeLog();
  env.files.failAppends = true;
  logInfo(*log, "lost on a full disk", ZkLogLevel_error);
  env.files.failAppends = false;
  logInfo(*log, "written again");
  EXPECT_EQ(currentLog(), "I|*    2025-03-01T09:15:42Z [Share] written again\n");
  EXPECT_THAT(env.standardError(), IsEmpty());
}

TEST_F(LogRecordTest, RecordsOnOtherThreadsCarryTheWorkerMark) {
  auto log = makeDebugLog();
  std::thread([&] { logInfo(*log, "from a worker"); }).join();
  EXPECT_THAT(env.standardError(), StartsWith(std::string(kWorkerMark) + " \U0001F537 I|*"));
}

// A screen line with its stack excerpt is larger than a pipe takes at once, and standard error
// then takes it in pieces: lines of several threads must still come out whole.
TEST_F(LogRecordTest, ScreenLinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 100;
  auto log = makeDebugLog();
  env.standardErrorPiece = 64;
  const std::string padding(1000, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r)
        logInfo(*log, "thread " + std::to_string(t) + " record " + std::to_string(r) + padding);
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines(env.standardError())) {
    int t = -1, r = -1;
    const auto at = line.find("> thread ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    ASSERT_EQ(std::sscanf(line.c_str() + at, "> thread %d record %d", &t, &r), 2);
    EXPECT_EQ(line.substr(at),
              "> thread " + std::to_string(t) + " record " + std::to_string(r) + padding);
    seen.emplace(t, r);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(LogRecordTest, ManyThreadsLoggingAtOnceKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  auto log = makeLog();
  env.date.reset();  // the real clock, read concurrently
  // Long enough that a torn write would show.
  const std::string padding(300, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRecords; ++r) {
        const std::string message =
            "thread " + std::to_string(t) + " record " + std::to_string(r) + " " + padding;
        logInfo(*log, message, r % 50 == 0 ? ZkLogLevel_warning : ZkLogLevel_info);
        if (r % 100 == 0)
          log->setLevel(ZkLogLevel_all);  // a setter racing with the records
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines(currentLog())) {
    SCOPED_TRACE(line);
    ASSERT_GT(line.size(), 27u);
    const std::string prefix = line.substr(0, 6);
    EXPECT_TRUE(prefix == "I|*   " || prefix == "W|**  ");
    EXPECT_EQ(line[6], ' ');
    EXPECT_TRUE(isTimestamp(line.substr(7, 20)));
    const std::string tail = line.substr(27);
    int t = -1, r = -1;
    ASSERT_EQ(std::sscanf(tail.c_str(), " [Share] thread %d record %d", &t, &r), 2);
    EXPECT_EQ(tail, " [Share] thread " + std::to_string(t) + " record " + std::to_string(r) + " " +
                        padding);
    seen.emplace(t, r);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// While one thread writes to the log file, the lines of the others wait in a queue and go out
// together with its next write, in the order they came; no thread waits for another's write,
// except for an error or a warning, which is in the file when its record returns, and a flush,
// which syncs only once every line before it is in the file.
TEST_F(LogRecordTest, LinesQueuedBehindAWriteGoOutTogetherInOrder) {
  auto log = makeLog();
  env.files.holdAppends = true;
  std::atomic<bool> firstReturned{false};
  std::thread writer([&] {
    logInfo(*log, "first");
    firstReturned = true;
  });
  // A record that kept its line back in the process would return without a write: that fails
  // here instead of waiting for a write that never comes.
  (void)tessary::platform::testing::waitUntil(
      [&] { return env.files.appends.load() != 0 || firstReturned.load(); },
      std::chrono::seconds(30));
  if (env.files.appends.load() == 0) {
    env.files.holdAppends = false;
    env.files.holdAppends.notify_all();
    writer.join();
    FAIL() << (firstReturned.load() ? "a lone record returned before its line was written"
                                    : "the first line's write never began");
  }

  // Each of these returns at once: were one to wait for the held write, this would time out.
  auto queued = std::async(std::launch::async, [&] {
    for (int r = 0; r < 10; ++r)
      logInfo(*log, "queued " + std::to_string(r));
  });
  const bool returned = queued.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    log->flush();
    flushed = true;
  });
  std::thread warner([&] { logInfo(*log, "a warning", ZkLogLevel_warning); });
  EXPECT_TRUE(returned) << "a record waited for another thread's write";
  EXPECT_FALSE(flushed.load()) << "the flush did not wait for the lines before it";

  env.files.holdAppends = false;
  env.files.holdAppends.notify_all();
  writer.join();
  flusher.join();
  warner.join();
  queued.get();

  std::vector<std::string> written;
  for (const std::string& line : lines(currentLog()))
    written.push_back(line.substr(line.find("] ") + 2));
  std::vector<std::string> expected = {"first"};
  for (int r = 0; r < 10; ++r)
    expected.push_back("queued " + std::to_string(r));
  // The warning may come before or after the queued lines, as its thread queued it.
  std::erase(written, "a warning");
  EXPECT_EQ(written, expected);
  EXPECT_THAT(lines(currentLog()), Contains(HasSubstr("a warning")));
  // The first line alone, then the ten (and the warning, if it had come by then) at most twice.
  EXPECT_LE(env.files.appends.load(), 4);
}

// A line longer than the writer's buffer on the stack is queued whole, alone and behind a write
// that holds the file, after the lines queued before it and before those that follow.
// A record whose caller gives its message up writes the lines a record of the same message
// writes: the masked, escaped or long ones as well as the plain.
TEST_F(LogRecordTest, AGivenUpMessageWritesTheSameLines) {
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "stored a.pdf"},
      {"longer than the stack buffer", "manifest " + std::string(70000, 'm')},
      {"masked", "sent to jane.doe@example.com from /home/jane/x.pdf"},
      {"escaped", "first\nI|*    2025-03-01T09:15:42Z [Share] forged"},
      {"empty", ""},
  };
  env.home = "/home/jane";
  auto log = makeDebugLog();
  for (const auto& [label, message] : cases) {
    env.clearOutput();
    std::string before = currentLog();
    logInfo(*log, message);
    const std::string viewed = currentLog().substr(before.size());
    const std::string viewedScreen = env.standardError();

    env.clearOutput();
    before = currentLog();
    log->logTaking(ZkLogLevel_info, "/src/app/Share/Controller", "f()", 54, std::nullopt,
                   std::string(message), std::any());
    EXPECT_EQ(currentLog().substr(before.size()), viewed) << label;
    EXPECT_EQ(env.standardError(), viewedScreen) << label;
  }
}

TEST_F(LogRecordTest, LinesLongerThanTheStackBufferGoOutWholeAndInOrder) {
  auto log = makeLog();
  const std::string alone = "alone " + std::string(5000, 'a');
  const std::string behind = "behind " + std::string(70000, 'b');
  logInfo(*log, alone);
  const int appendsBefore = env.files.appends.load();
  env.files.holdAppends = true;
  std::thread writer([&] { logInfo(*log, "first"); });
  while (env.files.appends.load() == appendsBefore)
    env.files.appends.wait(appendsBefore);
  logInfo(*log, "queued");
  logInfo(*log, behind);
  logInfo(*log, "after");
  env.files.holdAppends = false;
  env.files.holdAppends.notify_all();
  writer.join();

  std::vector<std::string> written;
  for (const std::string& line : lines(currentLog()))
    written.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(written, (std::vector<std::string>{alone, "first", "queued", behind, "after"}));
}

}  // namespace
}  // namespace tessary::log
