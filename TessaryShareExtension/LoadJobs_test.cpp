/*
 * Calls the two load completions, storeSlotFile and recordSlotLink, directly with the values a
 * provider would deliver, and looks at what they leave behind: results, files in the "Files"
 * folder, log lines and the state of the load group. The fixture holds a source file and a
 * PostResults that the jobs write to. Failures of the copy are produced by changing the files or
 * by putting another Env into the job. The last test covers SlotTexts, the container of the
 * results, on its own.
 */
#include "TessaryShareExtension/LoadJobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <regex>
#include <thread>

#include "log/testing/RecordingHandler.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::extension {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::URL;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

// A security scope that grants or refuses access as told and counts both calls, so that a test can
// see whether they balance.
class CountingScope : public platform::SecurityScope {
 public:
  explicit CountingScope(bool grants) : grants_(grants) {}
  // A refused start is counted too: the job is expected to ask once whatever the answer.
  bool startAccessing() override {
    ++starts;
    return grants_;
  }
  void stopAccessing() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};

 private:
  bool grants_;
};

class LoadJobsTest : public testing::Test {
 protected:
  // Table tests call this again for each case, which then starts with an empty "Files" folder, an
  // intact source and new results. The log recorder is not renewed here.
  void SetUp() override {
    root_ = platform::testing::freshTestDirectory();
    fs::create_directories(root_ / "Files");
    // The source lies beside "Files", not in it, so a listing of that folder shows stored copies
    // only.
    source_ = root_ / "report.pdf";
    std::ofstream(source_) << "%PDF-1.4 content";
    results_ = std::make_shared<PostResults>();
  }

  // Runs `job` inside an entered group and checks that it left the group exactly once.
  template <class Job>
  void runOnce(Job job) {
    // Has to come before the job, which leaves the group when it returns: a leave without an enter
    // would be unbalanced.
    results_->loadGroup.enter();
    job();
    bool notified = false;
    // The block runs only once the group is empty, and the inline queue runs it before notify
    // returns, so the flag can be read right after. A job that forgot to leave shows as false
    // instead of a test that hangs.
    results_->loadGroup.notify(inline_, [&] { notified = true; });
    EXPECT_TRUE(notified) << "the job did not leave the group";
  }

  // The result is recorded under index 0, while the log names the key "slot-1"; the two are
  // independent. The key is only a view, which is fine for a literal, but a test with built keys
  // must keep the strings alive. Tests replace `env` to make the copy fail or to count it.
  FileJob fileJob(std::string extension = "pdf") {
    return FileJob{results_,
                   0,
                   "slot-1",
                   std::move(extension),
                   URL::fileURL(root_ / "Files"),
                   &platform::Env::Default()};
  }

  // The order of a directory listing is unspecified, so compare single names or counts, not a
  // longer sequence. It throws when "Files" itself was removed.
  std::vector<std::string> storedNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "Files")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Runs the block on the calling thread before async returns, which makes notify synchronous for
  // the tests.
  struct InlineQueue : platform::DispatchQueue {
    void async(platform::Block block) override { block(); }
  } inline_;
  fs::path root_, source_;
  std::shared_ptr<PostResults> results_;
  // Records for the whole test, across repeated SetUp calls. A table test that counts lines per
  // case needs a recorder of its own; the others look for a line among all.
  log::testing::ScopedHubRecorder recorder_;
};

TEST_F(LoadJobsTest, StoresTheFileUnderAFreshNameWithTheSlotsExtension) {
  struct Case {
    std::string extension;
    std::string namePattern;
  };
  // The pattern asks for 26 characters out of digits and lower-case letters without i, l, o and s.
  // The second case shows that an empty extension adds no trailing dot.
  for (const Case& c :
       {Case{"pdf", "^[0-9a-hjkmnp-rt-z]{26}\\.pdf$"}, Case{"", "^[0-9a-hjkmnp-rt-z]{26}$"}}) {
    SetUp();
    runOnce([&] { storeSlotFile(fileJob(c.extension), URL::fileURL(source_), std::nullopt); });
    ASSERT_EQ(results_->stored().size(), 1u);
    const std::string name(results_->stored().find(0).value_or(""));
    EXPECT_TRUE(std::regex_match(name, std::regex(c.namePattern))) << name;
    // The recorded name and the file on disk must agree, since the name is all that later leads to
    // the file.
    EXPECT_THAT(storedNames(), ElementsAre(name));
    EXPECT_TRUE(fs::exists(source_)) << "the source must stay in place";
    EXPECT_THAT(recorder_->messages(), testing::Contains("ShareExtension: stored " + name));
  }
}

TEST_F(LoadJobsTest, FailedLoadsRecordNothingAndSayWhy) {
  struct Case {
    const char* label;
    std::optional<URL> url;
    std::optional<Error> error;
    std::string expectedLine;
  };
  const Error unreadable{"NSPOSIXErrorDomain", 13, "Permission denied"};
  // In the last row the URL points to a file, yet the error decides and no copy is tried. That is
  // also why the URL may be taken here, before SetUp runs again in the loop.
  const Case cases[] = {
      {"neither url nor error", std::nullopt, std::nullopt,
       "ShareExtension: load failed for slot slot-1: unknown"},
      {"error only", std::nullopt, unreadable,
       "ShareExtension: load failed for slot slot-1: Permission denied"},
      {"error with a url", URL::fileURL(source_), unreadable,
       "ShareExtension: load failed for slot slot-1: Permission denied"},
  };
  for (const Case& c : cases) {
    SetUp();
    // A recorder per case, so that exactly one line can be demanded although the fixture's own
    // recorder keeps collecting.
    log::testing::ScopedHubRecorder recorder;
    runOnce([&] { storeSlotFile(fileJob(), c.url, c.error); });
    EXPECT_THAT(results_->stored(), IsEmpty()) << c.label;
    EXPECT_THAT(storedNames(), IsEmpty()) << c.label;
    ASSERT_EQ(recorder->records().size(), 1u) << c.label;
    EXPECT_EQ(recorder->records()[0].message, c.expectedLine);
    EXPECT_EQ(recorder->records()[0].level, log::ZkLogLevel_warning);
  }
}

TEST_F(LoadJobsTest, CopyFailureIsLoggedWithTheWholeErrorAndRecordsNothing) {
  fs::remove(source_);  // vanished between the load and the copy
  runOnce([&] { storeSlotFile(fileJob(), URL::fileURL(source_), std::nullopt); });
  EXPECT_THAT(results_->stored(), IsEmpty());
  const auto records = recorder_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::ZkLogLevel_error);
  // A failed copy is logged with the error's full description, domain and code included, whereas a
  // failed load gives only the localized text.
  EXPECT_THAT(records[0].message,
              MatchesRegex("ShareExtension: copy failed for slot slot-1: Error "
                           "Domain=NSPOSIXErrorDomain Code=2 \".*report.pdf.*\""));
}

// Another program saves the file while the job copies it: it truncates the source the first
// time the copy reports progress.
class TruncateDuringCopy final : public platform::CopyProgress {
 public:
  explicit TruncateDuringCopy(fs::path source) : source_(std::move(source)) {}
  // exchange returns the old value, so the first report cuts the source to 4 bytes and later ones
  // do nothing.
  void copied(std::uint64_t) override {
    if (!std::exchange(done_, true))
      fs::resize_file(source_, 4);
  }

 private:
  fs::path source_;
  bool done_ = false;
};

TEST_F(LoadJobsTest, ASourceThatChangesDuringTheCopyIsAFailedCopyOfItsSlot) {
  // Replaces the short text from SetUp with 1 MiB, so that the cut leaves the source far smaller
  // than it was when the copy began.
  std::ofstream(source_, std::ios::trunc) << std::string(1 << 20, 'p');
  FileJob job = fileJob();
  TruncateDuringCopy truncate(source_);
  // Wraps the job's present Env, so it must be built before job.env is pointed at it. The job
  // holds a bare pointer: both objects have to live until runOnce returns.
  platform::CopyReportingEnv reporting(*job.env, truncate);
  job.env = &reporting;
  runOnce([&] { storeSlotFile(job, URL::fileURL(source_), std::nullopt); });
  EXPECT_THAT(results_->stored(), IsEmpty());
  EXPECT_THAT(storedNames(), IsEmpty()) << "the torn copy stayed in the package";
  const auto records = recorder_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::ZkLogLevel_error);
  EXPECT_THAT(records[0].message,
              MatchesRegex("ShareExtension: copy failed for slot slot-1: Error "
                           "Domain=NSPOSIXErrorDomain Code=11 \".*report.pdf.*changed while it "
                           "was being copied\""));
}

// A copy that runs out of room half way: it writes part of the file, then fails as a full disk
// does.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Ignores the source and writes 13 of its 16 characters before it reports the full disk.
  // removeItem is not overridden, so the job's clean-up still works on the real folder.
  std::optional<Error> copyFile(const platform::Path&, const platform::Path& to) override {
    std::ofstream(to) << "%PDF-1.4 cont";
    return Error::posix(ENOSPC, "cannot copy");
  }
};

TEST_F(LoadJobsTest, ACopyThatFailsHalfWayLeavesNothingInFiles) {
  FullDiskEnv env(platform::Env::Default());
  FileJob job = fileJob();
  job.env = &env;
  runOnce([&] { storeSlotFile(job, URL::fileURL(source_), std::nullopt); });
  EXPECT_THAT(results_->stored(), IsEmpty());
  // What it wrote would keep the room the manifest needs.
  EXPECT_THAT(storedNames(), IsEmpty());
  // The clean-up must take away the destination, not the user's file.
  EXPECT_TRUE(fs::exists(source_));
}

TEST_F(LoadJobsTest, ScopedAccessIsStoppedOnlyAfterAGrantedStart) {
  struct Case {
    bool grants;
    bool copySucceeds;
    int expectedStops;
  };
  // The four combinations of access granted and copy succeeding. Stops follow the grant alone: a
  // granted start is paired with one stop even when the copy fails, a refused one with none.
  for (const Case& c :
       {Case{true, true, 1}, Case{true, false, 1}, Case{false, true, 0}, Case{false, false, 0}}) {
    SetUp();
    // Without its folder the destination cannot be created, so the copy fails while the source is
    // still readable.
    if (!c.copySucceeds)
      fs::remove_all(root_ / "Files");
    auto scope = std::make_shared<CountingScope>(c.grants);
    runOnce([&] {
      storeSlotFile(fileJob(), URL::fileURL(source_).withSecurityScope(scope), std::nullopt);
    });
    EXPECT_EQ(scope->starts, 1);
    EXPECT_EQ(scope->stops, c.expectedStops);
    // A refused start does not stop the copy from being tried.
    EXPECT_EQ(results_->stored().size(), c.copySucceeds ? 1u : 0u);
  }
}

TEST_F(LoadJobsTest, LinkJobRecordsOnlyWebLinkText) {
  struct Case {
    const char* label;
    std::any item;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {"https URL", *URL::parse("https://example.com/a?b=c"), "https://example.com/a?b=c"},
      {"mail URL", *URL::parse("mailto:someone@example.com"), "mailto:someone@example.com"},
      {"file URL", URL::fileURL("/tmp/x.pdf"), std::nullopt},
      {"https string", std::string("https://example.com"), "https://example.com"},
      {"upper-case scheme", std::string("HTTPS://example.com"), std::nullopt},
      {"prefix only", std::string("httpfoo bar"), "httpfoo bar"},
      {"not UTF-8, repaired", std::string("https://x/caf\xE9"), "https://x/caf\xEF\xBF\xBD"},
      {"other string", std::string("ftp://example.com"), std::nullopt},
      {"other object", 42, std::nullopt},
      {"nothing", std::any(), std::nullopt},
  };
  for (const Case& c : cases) {
    // New results are enough between cases, as a link job touches no files.
    results_ = std::make_shared<PostResults>();
    runOnce([&] { recordSlotLink(LinkJob{results_, 0}, c.item, std::nullopt); });
    if (c.recorded) {
      EXPECT_EQ(results_->links().find(0), *c.recorded) << c.label;
    } else {
      EXPECT_THAT(results_->links(), IsEmpty()) << c.label;
    }
  }
  // An error does not stop a delivered link from being recorded.
  results_ = std::make_shared<PostResults>();
  runOnce([&] {
    recordSlotLink(LinkJob{results_, 0}, std::string("https://x"), Error{"d", 1, "m"});
  });
  EXPECT_EQ(results_->links().find(0), "https://x");
  // Covers every case above, since the fixture's recorder has been running from the start.
  EXPECT_THAT(recorder_->messages(), IsEmpty()) << "the link job logs nothing";
}

// Completions arrive at the same moment on many threads: every result lands, under distinct
// names, one counter sums the bytes of the whole post, and the group drains exactly once after
// the last job.
TEST_F(LoadJobsTest, JobsCompletingTogetherOnManyThreads) {
  constexpr int kSlots = 32;
  const auto stored = std::make_shared<platform::ByteCounter>();
  platform::CopyReportingEnv counting(platform::Env::Default(), *stored);
  // Holds all 64 threads, a file job and a link job for each slot, until the last has arrived, so
  // that the jobs overlap. The number must match the threads started, or they would wait forever.
  std::barrier start(2 * kSlots);
  std::atomic<int> notifications{0};
  std::vector<std::thread> threads;
  std::vector<std::string> keys;
  // job.key is a view into these strings. Without the reserve a growing vector would move them and
  // leave the earlier views dangling.
  keys.reserve(kSlots);
  // Enters twice for each slot, once per job, and before any thread starts, so the group cannot
  // run empty while jobs are still to come.
  for (int i = 0; i < kSlots; ++i)
    results_->loadGroup.enter(), results_->loadGroup.enter();
  for (int i = 0; i < kSlots; ++i) {
    FileJob job = fileJob();
    job.slot = static_cast<std::size_t>(i);
    job.key = keys.emplace_back("slot-" + std::to_string(i));
    job.env = &counting;
    // The job is captured by value because it goes out of scope at the end of this round, while
    // the thread is still waiting.
    threads.emplace_back([&, job] {
      start.arrive_and_wait();
      storeSlotFile(job, URL::fileURL(source_), std::nullopt);
    });
    threads.emplace_back([&, slot = job.slot, key = job.key] {
      start.arrive_and_wait();
      recordSlotLink(LinkJob{results_, slot}, "https://example.com/" + std::string(key),
                     std::nullopt);
    });
  }
  for (auto& thread : threads)
    thread.join();
  // All jobs are done by now, so the block runs at once. Had one job failed to leave, the count
  // would still be 0.
  results_->loadGroup.notify(inline_, [&] { ++notifications; });
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(results_->stored().size(), static_cast<std::size_t>(kSlots));
  EXPECT_EQ(results_->links().size(), static_cast<std::size_t>(kSlots));
  const SlotTexts links = results_->links();
  for (int i = 0; i < kSlots; ++i)
    EXPECT_EQ(links.find(static_cast<std::size_t>(i)),
              "https://example.com/slot-" + std::to_string(i));
  // Two equal names would leave fewer than 32 files.
  EXPECT_EQ(storedNames().size(), static_cast<std::size_t>(kSlots));
  // The source has 16 bytes, so 32 copies add up to 512; a lost update in the shared counter would
  // give less.
  EXPECT_EQ(stored->total(), kSlots * fs::file_size(source_));
}

// Texts land by slot in any order; a slot without one has none, and a second text replaces the
// first without disturbing the others.
TEST(SlotTextsTest, TextsBySlotInAnyOrder) {
  SlotTexts texts(4, 8);
  texts.set(2, "c.pdf");
  texts.set(0, "a.pdf");
  texts.set(2, "again.pdf");
  texts.set(7, "");
  struct Case {
    std::size_t slot;
    std::optional<std::string_view> text;
  };
  // Slot 7 was given an empty text, which is found as such, unlike slots 1 and 3, which were never
  // set. Slot 8 lies beyond the highest one set and gives none instead of failing.
  for (const Case& c : {Case{0, "a.pdf"}, Case{1, std::nullopt}, Case{2, "again.pdf"},
                        Case{3, std::nullopt}, Case{7, ""}, Case{8, std::nullopt}})
    EXPECT_EQ(texts.find(c.slot), c.text) << c.slot;
  // Four calls of set but three slots: the second text for slot 2 replaced the first, and the
  // empty text counts.
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_TRUE(SlotTexts().empty());
}

}  // namespace
}  // namespace tessary::extension
