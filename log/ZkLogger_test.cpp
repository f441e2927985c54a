/*
 * Checks how records travel from a ZkLogger or ZkLogHub to the handlers behind it. The tests
 * register handlers that keep what they receive, send records and compare the kept copies. They
 * read these straight after the call, without a flush, so they depend on delivery being finished
 * when the log call returns. The last test alone touches the process-wide logger; the others build
 * their own objects and share no state.
 */
#include "log/ZkLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/testing/RecordingHandler.h"

namespace tessary::log {
namespace {

using log::testing::RecordingHandler;

TEST(ZkLogHubTest, IdentityDecidesMembership) {
  ZkLogHub hub;
  auto first = std::make_shared<RecordingHandler>();
  auto twin = std::make_shared<RecordingHandler>();  // equal content, another object
  hub.addHandler(first);
  // The second add of the same object is ignored, while twin counts although its content equals
  // that of first. That gives two handlers and one record apiece.
  hub.addHandler(first);
  hub.addHandler(twin);
  EXPECT_EQ(hub.handlers().size(), 2u);
  hub.log(ZkLogLevel_info, "f", "fn", 1, std::nullopt, "one", {});
  EXPECT_EQ(first->records().size(), 1u);
  EXPECT_EQ(twin->records().size(), 1u);

  RecordingHandler stranger;
  // Removal also goes by identity, so a handler that was never added leaves the list as it is.
  hub.removeHandler(stranger);
  EXPECT_EQ(hub.handlers().size(), 2u);
  hub.removeHandler(*first);
  hub.log(ZkLogLevel_info, "f", "fn", 1, std::nullopt, "two", {});
  hub.flush();
  EXPECT_THAT(first->messages(), ::testing::ElementsAre("one"));
  EXPECT_THAT(twin->messages(), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(first->flushes(), 0);
  EXPECT_EQ(twin->flushes(), 1);
}

TEST(ZkLogHubTest, KeepsOrderAndPassesRecordsUnchanged) {
  ZkLogHub hub;
  std::vector<int> order;
  auto a = std::make_shared<RecordingHandler>(), b = std::make_shared<RecordingHandler>(),
       c = std::make_shared<RecordingHandler>();
  a->onRecord = [&] { order.push_back(1); };
  b->onRecord = [&] { order.push_back(2); };
  c->onRecord = [&] { order.push_back(3); };
  hub.addHandler(a);
  hub.addHandler(b);
  hub.addHandler(c);
  // Taking out the middle handler must not disturb the others: three records, delivered to a and
  // then c, give 1, 3 three times over.
  hub.removeHandler(*b);
  // The off and all levels are sent like ordinary ones to show that the hub filters nothing by
  // level.
  for (ZkLogLevel level : {ZkLogLevel_off, ZkLogLevel_error, ZkLogLevel_all}) {
    hub.log(level, "dir/file.cpp", "fn(x:)", 42, std::string("ctx"), "m", std::any(5));
  }
  EXPECT_THAT(order, ::testing::ElementsAre(1, 3, 1, 3, 1, 3));
  ASSERT_EQ(c->records().size(), 3u);
  EXPECT_EQ(c->records()[0].level, ZkLogLevel_off);
  EXPECT_EQ(c->records()[2].level, ZkLogLevel_all);
  EXPECT_EQ(c->records()[1].file, "dir/file.cpp");
  EXPECT_EQ(c->records()[1].function, "fn(x:)");
  EXPECT_EQ(c->records()[1].line, 42);
  EXPECT_EQ(c->records()[1].context, "ctx");
  EXPECT_TRUE(c->records()[1].hasUserInfo);
}

// A handler that records which of the two record operations each message came through.
class TakingHandler : public ZkLogHandler {
 public:
  void log(ZkLogLevel /*level*/, std::string_view /*file*/, std::string_view /*function*/,
           int /*line*/, const std::optional<std::string>& /*context*/, std::string_view message,
           const std::any& /*userInfo*/) override {
    seen.push_back("viewed " + std::string(message));
  }
  void logTaking(ZkLogLevel /*level*/, std::string_view /*file*/, std::string_view /*function*/,
                 int /*line*/, const std::optional<std::string>& /*context*/, std::string&& message,
                 const std::any& /*userInfo*/) override {
    // Leaves "used up" in the caller's string, so a handler served later from the same string
    // would show that text in its own record.
    seen.push_back("taken " + std::exchange(message, "used up"));
  }
  void flush() override {}

  std::vector<std::string> seen;
};

// Only the last handler may take a given-up message: the ones before it see it whole, and a
// handler that cannot take one gets the record as usual.
TEST(ZkLogHubTest, AGivenUpMessageIsTakenOnlyByTheLastHandler) {
  ZkLogHub hub;
  auto first = std::make_shared<TakingHandler>(), last = std::make_shared<TakingHandler>();
  auto plain = std::make_shared<RecordingHandler>();
  hub.addHandler(first);
  hub.addHandler(plain);
  hub.addHandler(last);
  hub.logTaking(ZkLogLevel_info, "f", "fn", 1, std::nullopt, std::string("long line"), {});
  EXPECT_THAT(first->seen, ::testing::ElementsAre("viewed long line"));
  EXPECT_THAT(plain->messages(), ::testing::ElementsAre("long line"));
  EXPECT_THAT(last->seen, ::testing::ElementsAre("taken long line"));

  // Here plain is the last handler, so it is offered the message for taking. RecordingHandler
  // overrides log() but not logTaking(), so the inherited logTaking() has to bring the text to
  // log().
  ZkLogHub alone;
  alone.addHandler(plain);
  alone.logTaking(ZkLogLevel_info, "f", "fn", 1, std::nullopt, std::string("second"), {});
  EXPECT_THAT(plain->messages(), ::testing::ElementsAre("long line", "second"));
}

TEST(ZkLogHubTest, EmptyHubAcceptsEverything) {
  ZkLogHub hub;
  hub.log(ZkLogLevel_error, "f", "fn", 1, std::nullopt, "nobody listens", {});
  hub.flush();
  EXPECT_TRUE(hub.handlers().empty());
}

// Delivery happens outside the hub's lock: a handler that adds another handler (which takes the
// lock) must not deadlock, and the newcomer sees only later records.
TEST(ZkLogHubTest, HandlerMayAddAHandlerWhileHandling) {
  auto hub = std::make_shared<ZkLogHub>();
  auto adder = std::make_shared<RecordingHandler>();
  auto late = std::make_shared<RecordingHandler>();
  // Runs inside hub->log(), after adder has released its own mutex. The second record repeats the
  // add, which changes nothing because late is already a member.
  adder->onRecord = [&] { hub->addHandler(late); };
  hub->addHandler(adder);
  hub->log(ZkLogLevel_info, "f", "fn", 1, std::nullopt, "first", {});
  hub->log(ZkLogLevel_info, "f", "fn", 1, std::nullopt, "second", {});
  EXPECT_THAT(late->messages(), ::testing::ElementsAre("second"));
}

TEST(ZkLogHubTest, ChainedHubPassesRecordsOn) {
  auto outer = std::make_shared<ZkLogHub>();
  auto inner = std::make_shared<ZkLogHub>();
  auto leaf = std::make_shared<RecordingHandler>();
  inner->addHandler(leaf);
  // A hub is itself a handler, so another hub can hold it. The logger's context and the flush have
  // to cross both levels to reach leaf.
  outer->addHandler(inner);
  ZkLogger logger(outer, "Net");
  logger.emit(ZkLogLevel_warning, "through two hubs");
  outer->flush();
  ASSERT_EQ(leaf->records().size(), 1u);
  EXPECT_EQ(leaf->records()[0].context, "Net");
  EXPECT_EQ(leaf->flushes(), 1);
}

TEST(ZkLoggerTest, EmitCapturesTheCallSite) {
  auto handler = std::make_shared<RecordingHandler>();
  ZkLogger logger(handler);
  // The emit call must stay on the line directly below this one; anything put between them makes
  // the expected number too small.
  const int line = __LINE__ + 1;
  logger.emit(ZkLogLevel_info, "hello");
  ASSERT_EQ(handler->records().size(), 1u);
  // records() returns a temporary vector, so the element is copied; a reference into it would
  // dangle after this statement.
  const RecordingHandler::Record record = handler->records()[0];
  EXPECT_EQ(record.line, line);
  EXPECT_THAT(record.file, ::testing::EndsWith("log/ZkLogger_test.cpp"));
  EXPECT_THAT(record.function, ::testing::HasSubstr("TestBody"));
  EXPECT_EQ(record.context, std::nullopt);
  EXPECT_FALSE(record.hasUserInfo);
  EXPECT_EQ(logger.handler(), handler);

  // A given-up message is located the same way, and keeps its context.
  ZkLogger labelled(handler, "ctx");
  const int takenLine = __LINE__ + 1;
  labelled.emitTaking(ZkLogLevel_error, std::string("taken"));
  ASSERT_EQ(handler->records().size(), 2u);
  const RecordingHandler::Record taken = handler->records()[1];
  EXPECT_EQ(taken.line, takenLine);
  EXPECT_THAT(taken.file, ::testing::EndsWith("log/ZkLogger_test.cpp"));
  EXPECT_EQ(taken.context, "ctx");
  EXPECT_EQ(taken.level, ZkLogLevel_error);
  EXPECT_EQ(handler->messages()[1], "taken");
}

TEST(ZkLoggerTest, DevelopmentHelpersRecordNothingAndEvaluateNothing) {
  auto handler = std::make_shared<RecordingHandler>();
  ZkLogger logger(handler);
  bool evaluated = false;
  // The condition would yield false and either lambda would set evaluated, so a true result with
  // evaluated still false shows that neither was called.
  EXPECT_TRUE(logger.devAssert([&] { return evaluated = true, false; },
                               [&] { return evaluated = true, std::string("m"); }));
  logger.dev("nothing");
  std::string text = "kept";
  // Comparing addresses shows that value() hands back the caller's own object and not a copy.
  EXPECT_EQ(&logger.value("label", text), &text);
  EXPECT_EQ(logger.object(7), 7);
  EXPECT_FALSE(evaluated);
  EXPECT_TRUE(handler->records().empty());
}

TEST(GlobalLoggerTest, OneLoggerWhenManyThreadsArriveTogether) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  // Sized in advance, so each thread writes its own element without a lock; the joins come before
  // the elements are read.
  std::vector<const ZkLogger*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all 16 have arrived, so that their calls to log() overlap as
      // closely as possible.
      start.arrive_and_wait();
      seen[t] = &log();
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(std::set<const ZkLogger*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(log().handler(), ZkLogHub::shared());
  EXPECT_EQ(log().context(), std::nullopt);
}

}  // namespace
}  // namespace tessary::log
