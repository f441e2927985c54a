/*
 * Drives copies through CopyReportingEnv piece by piece to check what stop() ends, what it refuses
 * and when it comes too late. The target underneath reports a piece and then sleeps until the test
 * releases it, so a stop can be placed between two known pieces. The parameterised test needs no
 * copy: it puts stop() and a write in a chosen order on one thread and looks at which of them took
 * effect.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Env.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPiece = 1000;
// Has to name something that does not exist: a stopped copy has its destination removed, and that
// call passes through PieceByPiece to the real Env.
const Path kMade = "/nowhere/TemporaryItems.abc123";

// A target whose copies report a piece, then wait for the test to let the next one go; a copy
// that is never let go again hangs as a read of a server gone away does. It makes its one
// replacement directory in no real place, and records what is written.
class PieceByPiece final : public EnvWrapper {
 public:
  PieceByPiece() : EnvWrapper(Env::Default()) {}

  std::optional<Error> copyFile(const Path&, const Path&) override {
    std::unique_lock lock(mutex_);
    ++started_;
    for (int piece = 0; piece < 3; ++piece) {
      lock.unlock();
      // Called without mutex_ held. Once the gate is closed this throws, so the piece is neither
      // counted nor reported and the copy unwinds from here.
      CopyProgressScope::current()->copied(kPiece);
      lock.lock();
      ++reported_;
      changed_.notify_all();
      // Releases are counted, so one given before the copy gets here is not lost: piece 0 needs
      // one release in total, piece 2 needs three.
      changed_.wait(lock, [&] { return released_ > piece; });
    }
    return std::nullopt;
  }
  Expected<Path> makeItemReplacementDirectory() override { return kMade; }
  std::optional<Error> writeFile(const Path& path, std::string_view) override {
    std::lock_guard lock(mutex_);
    written_.push_back(path);
    return std::nullopt;
  }

  void waitForReports(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reported_ >= count; });
  }
  void letNextPieceGo() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<Path> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int reported_ = 0;
  int released_ = 0;
  std::vector<Path> written_;
};

class CopyReportingEnvTest : public ::testing::Test {
 protected:
  std::future<std::optional<Error>> copyInTheBackground() {
    // The copy needs its own thread: a deferred one would not begin before get(), and
    // waitForReports() would block for good.
    return std::async(std::launch::async, [this] { return env_.copyFile("/a.pdf", kMade / "b"); });
  }

  PieceByPiece target_;
  ByteCounter counter_;
  // Keeps references to the two members above, so it has to be declared after them.
  CopyReportingEnv env_{target_, counter_};
};

TEST_F(CopyReportingEnvTest, AClosedGateEndsTheCopyUnderWayAtItsNextPieceAndStartsNoOther) {
  auto copy = copyInTheBackground();
  target_.waitForReports(1);
  ASSERT_TRUE(env_.stop());
  // The copy notices the stop when it reports its second piece, so it must be released to end. The
  // total then stays at 1000 instead of reaching 2000.
  target_.letNextPieceGo();

  const std::optional<Error> error = copy.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->isPosix(ECANCELED)) << error->description();
  EXPECT_EQ(counter_.total(), kPiece) << "a piece after the stop was counted";
  // A deadline of now is enough, since the copy stopped counting as under way before its result
  // became ready.
  EXPECT_TRUE(env_.waitForCopies(std::chrono::steady_clock::now()));

  const std::optional<Error> refused = env_.copyFile("/c.pdf", kMade / "d");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->isPosix(ECANCELED));
  EXPECT_EQ(target_.started(), 1) << "a copy began after the stop";
}

TEST_F(CopyReportingEnvTest, WaitingForCopiesGivesUpOnOneThatNeverReachesItsNextPiece) {
  auto copy = copyInTheBackground();
  target_.waitForReports(1);
  ASSERT_TRUE(env_.stop());
  const auto before = std::chrono::steady_clock::now();
  // The copy sleeps between pieces and still counts as under way, so the wait uses up its 50 ms.
  EXPECT_FALSE(env_.waitForCopies(before + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  // Once it gets there, it stops, and the wait ends with it.
  auto waited = std::async(std::launch::async, [this] {
    return env_.waitForCopies(std::chrono::steady_clock::now() + 60s);
  });
  target_.letNextPieceGo();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(copy.get().has_value());
}

TEST_F(CopyReportingEnvTest, AnUnstoppedCopyReportsEveryPiece) {
  auto copy = copyInTheBackground();
  for (int piece = 0; piece < 3; ++piece)
    target_.letNextPieceGo();
  EXPECT_FALSE(copy.get().has_value());
  EXPECT_EQ(counter_.total(), 3 * kPiece);
}

// Which of the two comes first, the manifest or the stop, decides the post.
struct Race {
  const char* what;
  bool makeDirectory;
  bool stopFirst;
  Path written;
  bool stopped;    // what stop() answers
  bool writeDone;  // the write reached the target
};

void PrintTo(const Race& race, std::ostream* out) {
  *out << race.what;
}

class CopyReportingEnvRace : public ::testing::TestWithParam<Race> {};

// A write below the made directory marks the gate finished, and stop() then answers false. If
// stop() comes first, the write is refused before it reaches the target.
TEST_P(CopyReportingEnvRace, TheFirstOfManifestAndStopWins) {
  const Race& race = GetParam();
  PieceByPiece target;
  ByteCounter counter;
  CopyReportingEnv env(target, counter);
  if (race.makeDirectory) {
    ASSERT_EQ(env.makeItemReplacementDirectory().value(), kMade);
  }
  EXPECT_EQ(env.madeDirectory(), race.makeDirectory ? std::optional(kMade) : std::nullopt);

  bool stopped = false;
  if (race.stopFirst)
    stopped = env.stop();
  const std::optional<Error> writeError = env.writeFile(race.written, "{}");
  if (!race.stopFirst)
    stopped = env.stop();

  EXPECT_EQ(stopped, race.stopped);
  EXPECT_EQ(!writeError, race.writeDone);
  if (writeError) {
    EXPECT_TRUE(writeError->isPosix(ECANCELED));
  }
  EXPECT_EQ(target.written().size(), race.writeDone ? 1u : 0u);
}

// Folder membership goes by whole path components: TemporaryItems.abc1234 is not
// TemporaryItems.abc123, and the folder does not lie below itself. Such writes go through but
// leave the gate open, so a later stop() still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Order, CopyReportingEnvRace,
    ::testing::Values(
        Race{"manifest then stop", true, false, kMade / "p.tessary-package/Info.json", false, true},
        Race{"stop then manifest", true, true, kMade / "p.tessary-package/Info.json", true, false},
        // Only the folder itself, not a name that merely begins the same way.
        Race{"a look-alike folder", true, false,
             Path(kMade.string() + "4/p.tessary-package/Info.json"), true, true},
        Race{"the folder's own name", true, false, kMade, true, true},
        Race{"no folder made", false, false, kMade / "p.tessary-package/Info.json", true, true}),
    [](const ::testing::TestParamInfo<Race>& row) {
      // GoogleTest takes letters, digits and underscores in these names, so "the folder's own
      // name" becomes the_folder_s_own_name. The results must stay distinct.
      std::string name = row.param.what;
      for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(CopyReportingEnvStopped, MakesNoFolderOnceStopped) {
  PieceByPiece target;
  ByteCounter counter;
  CopyReportingEnv env(target, counter);
  ASSERT_TRUE(env.stop());
  // The gate refuses before asking the target, which would have answered kMade.
  const Expected<Path> made = env.makeItemReplacementDirectory();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().isPosix(ECANCELED));
  EXPECT_FALSE(env.madeDirectory().has_value());
}

}  // namespace
}  // namespace tessary::platform
