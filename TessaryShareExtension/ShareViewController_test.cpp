/*
 * Drives a ShareViewController through whole posts on a real temporary folder, with a fake
 * workspace, fake item providers and a recording extension context in place of the system. Most
 * tests build their input with itemOf, sourceFile and controllerFor, call a hook such as
 * didSelectPost, then run the main queue from the test's own thread until the request has ended.
 * They judge the result by the package left on disk, the open requests, the log messages and the
 * outcome told to the host. SetUp points TMPDIR at a fresh folder for each test, and tests that
 * loop over cases call it again so that each case starts with no package. Two Env wrappers make
 * chosen directory or manifest calls fail and forward the others.
 */
#include "TessaryShareExtension/ShareViewController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>

#include "desktop/testing/FakeItemProvider.h"
#include "log/testing/RecordingHandler.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/testing/FakeWorkspace.h"
#include "platform/testing/RecordingExtensionContext.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::Delivery;
using desktop::testing::FakeItemProvider;
using platform::ExtensionItem;
using platform::URL;
using platform::testing::FakeWorkspace;
using platform::testing::RecordingExtensionContext;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The test program's own $TMPDIR, as it was before the first test moved it.
const std::string& programTemporaryDirectory() {
  // Initialised on the first call, which SetUp makes while working out the argument of its first
  // setenv, so the value is read before any test has changed it. Later calls return the same
  // string even while TMPDIR points into a test's folder.
  static const std::string directory = std::getenv("TMPDIR");
  return directory;
}
// The name is 26 characters from an alphabet of 32: the ten digits and the lowercase letters
// without i, l, o and s. The anchors reject anything before or after the name and its suffix.
const std::regex kPackageName("^[0-9a-hjkmnp-rt-z]{26}\\.tessary-package$");

// One item stands for one shared object with its attachments. Attachments put into the same item
// can be joined in one slot, as a file and its link are; separate calls keep them apart.
ExtensionItem itemOf(std::vector<std::shared_ptr<platform::ItemProvider>> attachments,
                     std::optional<std::string> title = std::nullopt) {
  return ExtensionItem{std::move(attachments), std::move(title)};
}

class ShareViewControllerTest : public ::testing::Test {
 protected:
  // Also called by hand inside looping tests. It does not replace workspace_, so open requests and
  // settings from an earlier case stay there unless the test assigns a new fake after this call.
  void SetUp() override {
    // The test moves $TMPDIR into its own folder while it runs; cases that start afresh inside
    // one test must start from the program's own.
    setenv("TMPDIR", programTemporaryDirectory().c_str(), 1);
    tmp_ = platform::testing::freshTestDirectory();
    fs::create_directories(tmp_ / "in");
    // Packages go to "out" and sources to "in", so that package() can list everything under "out"
    // without meeting a source file. The folder is created before any controller asks for a
    // temporary directory.
    setenv("TMPDIR", (tmp_ / "out").c_str(), 1);
    fs::create_directories(tmp_ / "out");
    platform::Bundle bundle;
    // The controller drops the last component to find the main application:
    // "com.marlowen.Tessary.ShareExtension" becomes "com.marlowen.Tessary", the key registered
    // with the workspace below. Changing one without the other makes every lookup miss.
    bundle.bundleIdentifier = "com.marlowen.Tessary.ShareExtension";
    platform::setMainBundle(bundle);
    workspace_->applications.emplace("com.marlowen.Tessary",
                                     URL::fileURL("/apps/com.marlowen.Tessary.desktop"));
  }
  void TearDown() override { setenv("TMPDIR", programTemporaryDirectory().c_str(), 1); }

  // The stream is a temporary, destroyed at the end of its statement, so the content is flushed
  // and the file closed before the path is handed to a provider. A second call with the same name
  // overwrites the first file.
  fs::path sourceFile(const std::string& name, const std::string& content = "data") {
    std::ofstream(tmp_ / "in" / name) << content;
    return tmp_ / "in" / name;
  }

  // Each call replaces context_, so the helpers below follow the newest controller only. The env
  // is borrowed and must outlive the post's jobs. No outcome handler is set; tests that need one
  // build their ShareServices themselves.
  std::shared_ptr<ShareViewController> controllerFor(std::vector<std::any> items,
                                                     platform::Env* env = nullptr) {
    context_ = std::make_shared<RecordingExtensionContext>(std::move(items));
    auto controller = ShareViewController::create(
        ShareServices{env ? env : &platform::Env::Default(), workspace_});
    controller->setExtensionContext(context_);
    return controller;
  }

  // The manifest and the end of a launched post are queued on the main queue, so they need this
  // call to make progress. It gives false if the request has not ended after ten seconds, which is
  // why callers assert on it.
  bool runUntilEnded() {
    return platform::mainQueue().runUntil([&] { return context_->ended(); }, 10s);
  }
  // Runs the main queue until the post holds `provider` no more, so that the post's loads of it
  // are done. `holders` is the count of holders outside the post, the request's items among
  // them until the post takes them.
  bool runUntilThePostLetsGo(const std::shared_ptr<FakeItemProvider>& provider, long holders) {
    return platform::mainQueue().runUntil([&] { return provider.use_count() <= holders; }, 10s);
  }

  // The one package made in the temporary directory, or an empty path.
  fs::path package() const {
    // Looks two levels down, at out/<replacement directory>/<package>, and gathers the entries of
    // every replacement directory. Two posts without a SetUp between them would therefore give an
    // empty path, just as no package does.
    std::vector<fs::path> found;
    for (const auto& replacement : fs::directory_iterator(tmp_ / "out")) {
      for (const auto& entry : fs::directory_iterator(replacement))
        found.push_back(entry.path());
    }
    return found.size() == 1 ? found[0] : fs::path();
  }

  // Parsing throws when Info.json is missing or malformed, so this is for use once the request has
  // ended. Tests that expect no manifest check for the file's existence instead.
  nlohmann::json manifest() const {
    std::ifstream in(package() / "Info.json");
    return nlohmann::json::parse(in);
  }

  fs::path tmp_;
  std::shared_ptr<FakeWorkspace> workspace_ = std::make_shared<FakeWorkspace>();
  std::shared_ptr<RecordingExtensionContext> context_;
  // Records over the whole test. Looping tests declare a recorder of their own in each case, so
  // that exact message lists and counts are about that case alone.
  log::testing::ScopedHubRecorder log_;
};

TEST_F(ShareViewControllerTest, PostMakesThePackageWritesTheManifestAndOpensIt) {
  // The file and the link share one item, so they make one slot: the manifest gets a single entry
  // that carries the link as its url. The item's title loses its surrounding white space there,
  // while the note is kept exactly as typed.
  auto pdf = FakeItemProvider::file("com.adobe.pdf", sourceFile("report.pdf", "%PDF-1.4"));
  auto link = FakeItemProvider::link("https://example.com/r");
  auto controller = controllerFor({itemOf({pdf, link}, "  Quarterly\n")});
  controller->setContentText(" my note\n");
  controller->didSelectPost();
  ASSERT_TRUE(runUntilEnded());

  const fs::path packagePath = package();
  ASSERT_FALSE(packagePath.empty());
  const std::string packageName = packagePath.filename().string();
  EXPECT_TRUE(std::regex_match(packageName, kPackageName)) << packageName;
  // The mask compares all twelve permission bits, so the replacement directory around the package
  // must be exactly 0700: a bit for group or others, or a set-uid or sticky bit, fails the check.
  EXPECT_EQ(fs::status(packagePath.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  const nlohmann::json info = manifest();
  ASSERT_EQ(info["files"].size(), 1u);
  const std::string stored = info["files"][0]["filename"];
  EXPECT_EQ(info["files"][0]["name"], "report.pdf");
  EXPECT_EQ(info["files"][0]["title"], "Quarterly");
  EXPECT_EQ(info["files"][0]["url"], "https://example.com/r");
  EXPECT_EQ(info["note"], " my note\n");
  std::ifstream copied(packagePath / "Files" / stored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "%PDF-1.4");

  const auto opened = workspace_->openRequests();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0].urls, ElementsAre(URL::fileURL(packagePath)));
  EXPECT_EQ(opened[0].application, URL::fileURL("/apps/com.marlowen.Tessary.desktop"));
  EXPECT_EQ(context_->completions, 1);
  EXPECT_EQ(context_->cancellations, 0);
  EXPECT_TRUE(context_->onMainThread);

  // The order follows the pipeline: the package name is logged once both directories exist, then
  // the slot count, then the job's stored line, and the manifest after the load group has drained.
  // At least four are asked for, not exactly four, since openInApp can add a line on how the
  // package was delivered.
  const auto messages = log_->messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "ShareExtension: package=" + packageName);
  EXPECT_EQ(messages[1], "ShareExtension: 1 slot(s)");
  EXPECT_EQ(messages[2], "ShareExtension: stored " + stored);
  EXPECT_THAT(messages[3], StartsWith("ShareExtension manifest: {"));
  EXPECT_THAT(messages[3], HasSubstr(stored));
}

TEST_F(ShareViewControllerTest, NotificationWaitsForEveryLoadAndRunsOnce) {
  const fs::path a = sourceFile("a.pdf"), b = sourceFile("b.pdf"), c = sourceFile("c.pdf");
  auto held = [](std::shared_ptr<FakeItemProvider> provider) {
    provider->setDelivery(Delivery::held);
    return provider;
  };
  auto pa = held(FakeItemProvider::file("com.adobe.pdf", a));
  auto pb = held(FakeItemProvider::file("com.adobe.pdf", b));
  auto pc = held(FakeItemProvider::file("com.adobe.pdf", c));
  auto link = held(FakeItemProvider::link("https://example.com"));
  auto controller = controllerFor({itemOf({pa, link}), itemOf({pb}), itemOf({pc})});
  // Counted before the post starts, while the request still holds its items. The post takes those
  // items over, so the count may later end up below this number.
  const long holders = pb.use_count();
  // Three slots fit within kCopyWidth, which is 4, so all of them are requested before this call
  // returns. A link is requested along with its slot's file and takes no place of its own in the
  // width: three file loads and one link make the four held loads.
  controller->didSelectPost();

  // Every load was requested before the first completes, and "Files" already exists.
  EXPECT_EQ(pa->heldLoads() + pb->heldLoads() + pc->heldLoads() + link->heldLoads(), 4u);
  EXPECT_TRUE(fs::is_directory(package() / "Files"));

  // Finish out of slot order, b last: a manifest that lists b was written after every job.
  pc->releaseNext();
  link->releaseNext();
  pa->releaseNext();
  EXPECT_TRUE(workspace_->openRequests().empty());

  pb->releaseNext();
  ASSERT_TRUE(runUntilEnded());
  ASSERT_TRUE(runUntilThePostLetsGo(pb, holders));
  // The loads ended in the order c, a, b, yet the entries stand in slot order, because each job
  // files its result under its slot's index.
  const nlohmann::json info = manifest();
  ASSERT_EQ(info["files"].size(), 3u);
  EXPECT_EQ(info["files"][0]["name"], "a.pdf");
  EXPECT_EQ(info["files"][1]["name"], "b.pdf");
  EXPECT_EQ(info["files"][2]["name"], "c.pdf");
  EXPECT_EQ(workspace_->openRequests().size(), 1u);
  EXPECT_EQ(context_->completions, 1);
}

// Here every load ends inside the request for it. The first startNext call works through indexes
// 0, 1 and 2 and gives back the group's extra entry at index 3, so the group may be empty before
// sendToTessary registers its notification. That must still run, and once only.
TEST_F(ShareViewControllerTest, LoadsThatCompleteBeforeTheLoopEndsDoNotNotifyEarly) {
  std::vector<std::shared_ptr<platform::ItemProvider>> attachments;
  std::vector<std::any> items;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    auto provider = FakeItemProvider::file("com.adobe.pdf", sourceFile(name));
    provider->setDelivery(Delivery::inlineOnCaller);
    items.push_back(itemOf({provider}));
    attachments.push_back(provider);
  }
  // Kept under its concrete type so that its holders can be counted. The attachments and, further
  // down, the items are cleared because their copies would otherwise be part of that count.
  auto last = std::static_pointer_cast<FakeItemProvider>(attachments.back());
  attachments.clear();
  auto controller = controllerFor(items);
  items.clear();
  const long holders = last.use_count();
  controller->didSelectPost();
  ASSERT_TRUE(runUntilEnded());
  ASSERT_TRUE(runUntilThePostLetsGo(last, holders));
  EXPECT_EQ(manifest()["files"].size(), 3u);
  EXPECT_EQ(workspace_->openRequests().size(), 1u);
  EXPECT_EQ(context_->completions, 1);
}

// A post of many files holds each provider only until its load has completed, not until the
// manifest: neither the request nor the post keeps the ones already loaded.
TEST_F(ShareViewControllerTest, EachProviderIsLetGoOnceItsLoadHasCompleted) {
  auto held = [](std::shared_ptr<FakeItemProvider> provider) {
    provider->setDelivery(Delivery::held);
    return provider;
  };
  auto pa = held(FakeItemProvider::file("com.adobe.pdf", sourceFile("a.pdf")));
  auto link = held(FakeItemProvider::link("https://example.com/a"));
  auto pb = held(FakeItemProvider::file("com.adobe.pdf", sourceFile("b.pdf")));
  auto controller = controllerFor({itemOf({pa, link}), itemOf({pb})});
  controller->didSelectPost();
  // didSelectPost moves the items out of the context and drops them once the slots are made. If
  // the request kept them, the use counts below could never fall to one.
  EXPECT_TRUE(context_->inputItems().empty()) << "the request still holds its items";

  pa->releaseNext();
  link->releaseNext();
  // A count of one leaves just the test's own pointer. The file and the link are let go of
  // separately, each by its own completion, so both are checked although they belong to one slot.
  ASSERT_TRUE(platform::mainQueue().runUntil(
      [&] { return pa.use_count() == 1 && link.use_count() == 1; }, 10s))
      << "file provider held " << pa.use_count() << " times, link " << link.use_count();
  EXPECT_GT(pb.use_count(), 1) << "a provider whose load is still running was let go";
  // The second file's load still holds its entry in the load group, so the notification that leads
  // to the manifest cannot have run.
  EXPECT_FALSE(fs::exists(package() / "Info.json"));

  pb->releaseNext();
  ASSERT_TRUE(runUntilEnded());
  const nlohmann::json info = manifest();
  ASSERT_EQ(info["files"].size(), 2u);
  EXPECT_EQ(info["files"][0]["name"], "a.pdf");
  EXPECT_EQ(info["files"][0]["url"], "https://example.com/a");
  EXPECT_EQ(info["files"][1]["name"], "b.pdf");
}

// The copies of a post all create files in one folder: no more than the copy width of its loads
// (each with its copy) are in flight at once, and each one that ends requests the next until all
// are stored.
TEST_F(ShareViewControllerTest, LoadsArePacedAtTheCopyWidth) {
  // Three slots more than the width, seven in all, so that the test sees both phases: a full
  // window while slots remain to be requested, and a shrinking one after the last request.
  constexpr std::size_t kWidth = ShareViewController::kCopyWidth;
  std::vector<std::shared_ptr<FakeItemProvider>> providers;
  std::vector<std::any> items;
  for (std::size_t i = 0; i < kWidth + 3; ++i) {
    auto provider =
        FakeItemProvider::file("com.adobe.pdf", sourceFile("f" + std::to_string(i) + ".pdf"));
    provider->setDelivery(Delivery::held);
    items.push_back(itemOf({provider}));
    providers.push_back(provider);
  }
  auto controller = controllerFor(items);
  items.clear();
  controller->didSelectPost();
  const auto held = [&] {
    std::size_t total = 0;
    for (const auto& provider : providers)
      total += provider->heldLoads();
    return total;
  };
  // The newest held load first, so that slots finish out of order.
  for (std::size_t ended = 0; ended < providers.size(); ++ended) {
    // With seven slots and a width of four the expected counts are 4, 4, 4, 4, 3, 2 and 1. The
    // first three releases each bring in a new load; after that nothing is left to request.
    EXPECT_EQ(held(), std::min(kWidth, providers.size() - ended)) << ended;
    // Searching from the back releases f3 first, then f4, f5 and f6 as each is requested, and f2,
    // f1 and f0 at the end. The first slot thus stays open throughout, which must not hold up
    // later ones.
    const auto newest = std::find_if(providers.rbegin(), providers.rend(),
                                     [](const auto& p) { return p->heldLoads() > 0; });
    ASSERT_NE(newest, providers.rend());
    (*newest)->releaseNext();
  }
  EXPECT_EQ(held(), 0u);
  ASSERT_TRUE(runUntilEnded());
  EXPECT_EQ(manifest()["files"].size(), providers.size());
}

// A provider that breaks its contract and completes on the caller's thread must not make each
// load request the next from inside the last one's completion: a few thousand slots would
// overflow the stack.
TEST_F(ShareViewControllerTest, InlineCompletionsOfManySlotsDoNotNest) {
  constexpr int kSlots = 5000;
  // A single provider fills every slot, so its request list counts the loads of the whole post. It
  // fails each load, so nothing is copied and the manifest lists no files.
  auto failing =
      FakeItemProvider::make({.registeredTypes = {"com.adobe.pdf"},
                              .fileResult = {.error = platform::Error::posix(EIO, "unreadable")},
                              .delivery = Delivery::inlineOnCaller});
  std::vector<std::shared_ptr<platform::ItemProvider>> attachments(kSlots, failing);
  auto controller = controllerFor({itemOf(std::move(attachments))});
  // The outermost startNext keeps a count of pending requests for its thread. Each inline
  // completion adds one to it and returns, and the loop then takes the next slot, so the stack
  // depth does not grow with the number of slots.
  controller->didSelectPost();
  ASSERT_TRUE(runUntilEnded());
  // An exact count shows that turning the recursion into a loop neither skipped a slot nor
  // requested one twice.
  EXPECT_EQ(failing->fileLoadRequests().size(), static_cast<std::size_t>(kSlots));
  EXPECT_THAT(manifest()["files"], IsEmpty());
}

TEST_F(ShareViewControllerTest, ReleasedControllerWritesNoManifestAndOpensNothing) {
  auto pdf = FakeItemProvider::file("com.adobe.pdf", sourceFile("a.pdf"));
  pdf->setDelivery(Delivery::held);
  auto controller = controllerFor({itemOf({pdf})});
  const long holders = pdf.use_count();
  controller->didSelectPost();
  // This drops the last strong reference while a load is running. The load still completes,
  // because its callback owns the loads, slots and results it needs, but the notification holds
  // the controller weakly, finds it gone and returns.
  controller.reset();
  pdf->releaseAll();
  ASSERT_TRUE(runUntilThePostLetsGo(pdf, holders));
  EXPECT_FALSE(fs::exists(package() / "Info.json"));
  EXPECT_TRUE(fs::is_directory(package() / "Files")) << "the package stays on disk";
  EXPECT_TRUE(workspace_->openRequests().empty());
  // Only the controller completes the request, through finishPost, so a request whose controller
  // has gone stays open.
  EXPECT_FALSE(context_->ended());
}

// A post without a single file still makes a package, writes an empty manifest and opens it.
TEST_F(ShareViewControllerTest, PostsWithoutSlotsStillHandOverAPackage) {
  struct Case {
    const char* label;
    std::vector<std::any> items;
  };
  // A link alone makes no slot, as a slot is built around a file. In the last case the integer
  // makes didSelectPost empty the whole list, so the valid file before it is not posted either and
  // its missing path never matters.
  const Case cases[] = {
      {"no items", {}},
      {"only a link", {itemOf({FakeItemProvider::link("https://example.com")})}},
      {"a foreign object among the items",
       {itemOf({FakeItemProvider::file("com.adobe.pdf", "/nonexistent.pdf")}), 42}},
  };
  for (const Case& c : cases) {
    SetUp();
    log::testing::ScopedHubRecorder log;
    auto controller = controllerFor(c.items);
    controller->didSelectPost();
    ASSERT_TRUE(runUntilEnded()) << c.label;
    // With no slots the first index, 0, already equals the slot count, so the loads give back the
    // group's entry at once and the pipeline goes on to the manifest. A note that was never set is
    // written as an empty string.
    EXPECT_EQ(manifest(), nlohmann::json::parse(R"({"files": [], "note": ""})")) << c.label;
    EXPECT_THAT(log->messages(), Contains("ShareExtension: 0 slot(s)")) << c.label;
    EXPECT_EQ(context_->completions, 1) << c.label;
  }
}

// Picks the step at which a post fails. With true, no replacement directory is made and the post
// stops there; with false, that call and the package directory succeed and the "Files" folder
// fails.
class FailingDirectoriesEnv : public platform::EnvWrapper {
 public:
  explicit FailingDirectoriesEnv(bool failReplacement)
      : EnvWrapper(platform::Env::Default()), failReplacement_(failReplacement) {}
  platform::Expected<platform::Path> makeItemReplacementDirectory() override {
    if (failReplacement_)
      return platform::Error::posix(EROFS, "read-only");
    return target().makeItemReplacementDirectory();
  }
  std::optional<platform::Error> createDirectory(const platform::Path& path,
                                                 bool withIntermediates) override {
    // Matched by the last path component alone, since the package's own name is random and cannot
    // be known beforehand.
    if (path.filename() == "Files")
      return platform::Error::posix(EACCES, "cannot create \"Files\"");
    return target().createDirectory(path, withIntermediates);
  }

 private:
  bool failReplacement_;
};

TEST_F(ShareViewControllerTest, DirectoryFailuresEndThePostAtOnce) {
  for (const bool failReplacement : {true, false}) {
    SetUp();
    log::testing::ScopedHubRecorder log;
    FailingDirectoriesEnv env(failReplacement);
    auto pdf = FakeItemProvider::file("com.adobe.pdf", sourceFile("a.pdf"));
    auto controller = controllerFor({itemOf({pdf})}, &env);
    controller->didSelectPost();
    // Both failures call finishPost directly from sendToTessary, so the request is complete
    // without the main queue having run. No load is requested either, so no job outlives this
    // case's env.
    EXPECT_EQ(context_->completions, 1) << "completed before didSelectPost returns";
    EXPECT_TRUE(pdf->fileLoadRequests().empty());
    const auto records = log->records();
    // One record is all there is, because the line with the package's name is logged only after
    // both directories have been made.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::ZkLogLevel_warning);
    if (failReplacement) {
      EXPECT_EQ(records[0].message, "ShareExtension: failed to create package directory");
    } else {
      EXPECT_THAT(records[0].message,
                  StartsWith("ShareExtension: failed to create directories: Error "
                             "Domain=NSPOSIXErrorDomain Code=13 "));
      // The package directory made before the failure stays behind, empty.
      ASSERT_FALSE(package().empty());
      EXPECT_TRUE(fs::is_empty(package()));
    }
  }
}

TEST_F(ShareViewControllerTest, OpeningFindsTheAppByTheBundleIdentifierLessItsLastPart) {
  struct Case {
    std::optional<std::string> bundleIdentifier;
    std::string lookedUp;
  };
  const Case cases[] = {{"a.b.c.d", "a.b.c"}, {"a", ""}, {std::nullopt, ""}};
  for (const Case& c : cases) {
    SetUp();
    log::testing::ScopedHubRecorder log;
    // Replaces the workspace that SetUp filled, so no lookup can succeed. It has to happen before
    // controllerFor, which copies the pointer into the controller's services.
    workspace_ = std::make_shared<FakeWorkspace>();
    platform::Bundle bundle;
    bundle.bundleIdentifier = c.bundleIdentifier;
    platform::setMainBundle(bundle);
    auto controller = controllerFor({});
    // Called without a post before it, so openInApp makes its own PostRecord. The path need not
    // exist, since nothing gets as far as opening it.
    controller->openInApp(URL::fileURL(tmp_ / "p.tessary-package"));
    // Not found: the request is completed before openInApp returns, and nothing is opened.
    EXPECT_EQ(context_->completions, 1);
    EXPECT_THAT(workspace_->lookedUp(), ElementsAre(c.lookedUp));
    EXPECT_TRUE(workspace_->openRequests().empty());
    EXPECT_THAT(log->messages(),
                ElementsAre("ShareExtension: app not found for bundle ID '" + c.lookedUp + "'"));
    EXPECT_EQ(log->records()[0].level, log::ZkLogLevel_error);
  }
}

TEST_F(ShareViewControllerTest, FailedOpenIsLoggedAndTheRequestStillCompletes) {
  workspace_->openError = platform::Error{"g-exec-error-quark", 8, "Failed to execute"};
  auto controller = controllerFor({});
  controller->openInApp(URL::fileURL(tmp_ / "p.tessary-package"));
  // The lookup succeeds here, so the failure comes from the launch. Its callback only queues
  // finishPost on the main queue, and that has not run yet, even if the workspace has already
  // called back.
  EXPECT_EQ(context_->completions, 0) << "completion waits for the open request";
  ASSERT_TRUE(runUntilEnded());
  EXPECT_EQ(context_->completions, 1);
  EXPECT_EQ(context_->cancellations, 0);
  EXPECT_TRUE(context_->onMainThread);
  EXPECT_THAT(log_->messages(),
              ElementsAre("ShareExtension: open failed: Error Domain=g-exec-error-quark Code=8 "
                          "\"Failed to execute\""));
}

// A lookup that could not tell whether the application is there is no "not found".
TEST_F(ShareViewControllerTest, FailedLookupIsLoggedAsAFailedOpen) {
  // The lookup itself yields an error rather than an empty result. EMFILE is 24 on Linux, hence
  // the code looked for in the message below, and the request completes before openInApp returns
  // because no launch is waited for.
  workspace_->lookupError = platform::Error::posix(EMFILE, "looking for \"x\"");
  auto controller = controllerFor({});
  controller->openInApp(URL::fileURL(tmp_ / "p.tessary-package"));
  EXPECT_EQ(context_->completions, 1);
  EXPECT_TRUE(workspace_->openRequests().empty());
  ASSERT_THAT(log_->messages(), ElementsAre(HasSubstr("ShareExtension: open failed: ")));
  EXPECT_THAT(log_->messages()[0], HasSubstr("Code=24"));
  EXPECT_EQ(log_->records()[0].level, log::ZkLogLevel_error);
}

// The host once learnt how a post went by watching file names in the calls the extension made;
// the extension now says so itself.
TEST_F(ShareViewControllerTest, TheOutcomeTellsHowThePostEnded) {
  // Members left out of a case keep their defaults and mean that the step succeeds. The check has
  // no default that can be called, so each case must give one.
  struct Case {
    const char* what;
    // Has three states: unset uses the default Env, true fails the replacement directory and false
    // fails the "Files" folder.
    std::optional<bool> failReplacement = {};  // a FailingDirectoriesEnv when set
    bool loadFails = false;
    bool copyFails = false;
    bool noApplication = false;
    std::optional<platform::Error> openError = {};
    std::function<void(const PostOutcome&)> check;
  };
  const Case cases[] = {
      {.what = "handed over",
       .check =
           [](const PostOutcome& o) {
             EXPECT_FALSE(o.directoryFailure);
             EXPECT_TRUE(o.package);
             EXPECT_TRUE(o.unstoredFiles.empty());
             EXPECT_FALSE(o.manifestError);
             EXPECT_EQ(o.applicationIdentifier, "com.marlowen.Tessary");
             EXPECT_TRUE(o.applicationFound);
             EXPECT_EQ(o.launched, true);
           }},
      {.what = "no item-replacement directory",
       .failReplacement = true,
       .check =
           [](const PostOutcome& o) {
             ASSERT_TRUE(o.directoryFailure);
             EXPECT_EQ(o.directoryFailure->step, PostOutcome::Step::replacementDirectory);
             EXPECT_THAT(o.directoryFailure->error.message, HasSubstr("read-only"));
             EXPECT_FALSE(o.package);
           }},
      {.what = "no \"Files\" folder",
       .failReplacement = false,
       .check =
           [](const PostOutcome& o) {
             ASSERT_TRUE(o.directoryFailure);
             EXPECT_EQ(o.directoryFailure->step, PostOutcome::Step::filesFolder);
             // The package path is recorded as soon as its directory exists, before "Files" is
             // tried, so the host still learns of the package left behind.
             EXPECT_TRUE(o.package);
             EXPECT_FALSE(o.applicationFound) << "nothing was looked up";
           }},
      {.what = "a load and a copy fail",
       .loadFails = true,
       .copyFails = true,
       .check =
           [](const PostOutcome& o) {
             std::vector<std::string> names;
             for (const auto& file : o.unstoredFiles)
               names.push_back(file.name);
             // The two names arrive by different routes: the failed load reports the slot's
             // suggested name, the failed copy the name of its source file. Jobs may end in any
             // order, so the order of the names is left open.
             EXPECT_THAT(names, ::testing::UnorderedElementsAre("unloadable.pdf", "gone.pdf"));
             EXPECT_EQ(o.launched, true);
           }},
      {.what = "no application",
       .noApplication = true,
       .check =
           [](const PostOutcome& o) {
             EXPECT_FALSE(o.applicationFound);
             EXPECT_EQ(o.applicationIdentifier, "com.marlowen.Tessary");
             EXPECT_FALSE(o.launched);
           }},
      {.what = "the open fails",
       .openError = platform::Error{"g-exec-error-quark", 8, "Failed to execute"},
       .check =
           [](const PostOutcome& o) {
             EXPECT_EQ(o.launched, false);
             ASSERT_TRUE(o.launchError);
             EXPECT_EQ(o.launchError->message, "Failed to execute");
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // A new fake drops both the application that SetUp registered in the old one and the open
    // requests of earlier cases. The case without an application depends on starting empty.
    workspace_ = std::make_shared<FakeWorkspace>();
    if (!c.noApplication)
      workspace_->applications.emplace("com.marlowen.Tessary",
                                       URL::fileURL("/apps/com.marlowen.Tessary.desktop"));
    workspace_->openError = c.openError;
    // Declared before the controller, so that it is destroyed after it: the services and the
    // post's record hold only a pointer or reference to it.
    std::optional<FailingDirectoriesEnv> failing;
    if (c.failReplacement)
      failing.emplace(*c.failReplacement);
    std::vector<std::shared_ptr<platform::ItemProvider>> attachments = {
        FakeItemProvider::file("com.adobe.pdf", sourceFile("a.pdf"))};
    if (c.loadFails) {
      auto unloadable = FakeItemProvider::file("com.adobe.pdf", sourceFile("unloadable.pdf"));
      unloadable->setFileResult({std::nullopt, platform::Error::posix(EIO, "loading")});
      attachments.push_back(unloadable);
    }
    // The file "gone.pdf" is never created. Its provider offers the path all the same, so the
    // failure comes at the copy and not at the load.
    if (c.copyFails)
      attachments.push_back(FakeItemProvider::file("com.adobe.pdf", tmp_ / "in" / "gone.pdf"));
    context_ = std::make_shared<RecordingExtensionContext>(
        std::vector<std::any>{itemOf(std::move(attachments))});
    std::vector<PostOutcome> told;
    auto controller =
        ShareViewController::create(ShareServices{failing ? &*failing : &platform::Env::Default(),
                                                  workspace_, [&](const PostOutcome& outcome) {
                                                    EXPECT_TRUE(platform::isMainThread());
                                                    // finishPost tells the outcome first and completes
                                                    // the request second. A host that may exit on
                                                    // completion would otherwise miss the outcome.
                                                    EXPECT_EQ(context_->completions, 0)
                                                        << "told before the request ends";
                                                    told.push_back(outcome);
                                                  }});
    controller->setExtensionContext(context_);
    controller->didSelectPost();
    ASSERT_TRUE(runUntilEnded());
    ASSERT_EQ(told.size(), 1u);
    c.check(told[0]);
  }
}

// A disk that fills up at the manifest: every other write works.
class FullAtTheManifestEnv : public platform::EnvWrapper {
 public:
  FullAtTheManifestEnv() : EnvWrapper(platform::Env::Default()) {}
  std::optional<platform::Error> writeFile(const platform::Path& path,
                                           std::string_view bytes) override {
    // The manifest is recognised by its file name. The post's record wraps this Env, so the error
    // returned here passes through PostRecord::writeFile, which notes it as manifestError before
    // handing it on.
    if (path.filename() == "Info.json")
      return platform::Error::posix(ENOSPC, "cannot write \"Info.json\"");
    return target().writeFile(path, bytes);
  }
};

// The package is still opened, as the design has it; the error is logged rather than dropped,
// and the outcome tells the host, which reports the post as not handed over completely.
TEST_F(ShareViewControllerTest, AManifestThatCannotBeWrittenIsLoggedAndTold) {
  FullAtTheManifestEnv env;
  context_ = std::make_shared<RecordingExtensionContext>(std::vector<std::any>{
      itemOf({FakeItemProvider::file("com.adobe.pdf", sourceFile("a.pdf"))})});
  std::vector<PostOutcome> told;
  auto controller = ShareViewController::create(ShareServices{
      &env, workspace_, [&](const PostOutcome& outcome) { told.push_back(outcome); }});
  controller->setExtensionContext(context_);
  controller->didSelectPost();
  ASSERT_TRUE(runUntilEnded());

  const auto records = log_->records();
  const auto failed = std::find_if(records.begin(), records.end(), [](const auto& record) {
    return record.message.starts_with("ShareExtension: failed to write manifest: ");
  });
  ASSERT_NE(failed, records.end()) << ::testing::PrintToString(log_->messages());
  EXPECT_EQ(failed->level, log::ZkLogLevel_error);
  // The code and closing text are those of ENOSPC on Linux, 28. The quotes around the file name
  // are not escaped inside the quoted message.
  EXPECT_EQ(failed->message,
            "ShareExtension: failed to write manifest: Error Domain=NSPOSIXErrorDomain Code=28 "
            "\"cannot write \"Info.json\": No space left on device\"");

  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(told[0].manifestError);
  EXPECT_EQ(told[0].manifestError->code, ENOSPC);
  // The stored file and the failed manifest are reported apart: the copy went well, so no file
  // counts as unstored although the manifest that would list it is missing.
  EXPECT_TRUE(told[0].unstoredFiles.empty());
  EXPECT_EQ(told[0].launched, true);
  EXPECT_EQ(workspace_->openRequests().size(), 1u);
  EXPECT_EQ(context_->completions, 1);
  ASSERT_FALSE(package().empty());
  EXPECT_FALSE(fs::exists(package() / "Info.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(package() / "Files"), fs::directory_iterator()), 1)
      << "the file is stored";
}

TEST_F(ShareViewControllerTest, HooksBehaveAsTheSheetExpects) {
  auto controller = controllerFor({});
  controller->viewDidLoad();
  EXPECT_EQ(controller->title(), "Tessary");
  // Sets a count first, so that the check below shows isContentValid clearing it and not merely a
  // value that was never there.
  controller->setCharactersRemaining(10);
  EXPECT_TRUE(controller->isContentValid());
  EXPECT_EQ(controller->charactersRemaining(), std::nullopt);

  controller->didSelectCancel();
  EXPECT_EQ(context_->cancellations, 1);
  EXPECT_EQ(context_->cancelError->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(context_->cancelError->code, 3072);

  // Never given an extension context, so didSelectCancel finds a null pointer and returns without
  // cancelling anything.
  auto orphan = ShareViewController::create(ShareServices{&platform::Env::Default(), workspace_});
  orphan->didSelectCancel();  // no context: nothing happens, nothing fails
  EXPECT_THAT(log_->messages(), IsEmpty()) << "no hook logs anything";
}

}  // namespace
}  // namespace tessary::extension
