#include "TessaryShareExtension/ShareViewController.h"

#include <libintl.h>

#include <atomic>
#include <utility>

#include "TessaryShareExtension/ClassifyAttachments.h"
#include "TessaryShareExtension/LoadJobs.h"
#include "TessaryShareExtension/Manifest.h"
#include "TessaryShareExtension/PackageLayout.h"
#include "TessaryShareExtension/PostResults.h"
#include "ids/ZkUUID.h"
#include "log/ZkLogger.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FreedPages.h"
#include "platform/Utf8.h"

namespace tessary::extension {
namespace {

// The note comes from outside; like the slots' texts and the results it is made valid UTF-8
// once, before the manifest is written.
std::optional<std::string> validNote(const std::optional<std::string>& note) {
  if (!note)
    return std::nullopt;
  return platform::makeValidUtf8(*note);
}

// The main application's identifier: the extension's own, less its last component.
std::string mainApplicationIdentifier(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier)
    return "";
  const std::size_t lastDot = bundleIdentifier->rfind('.');
  return lastDot == std::string::npos ? "" : bundleIdentifier->substr(0, lastDot);
}

platform::Error loadFailure(const std::optional<platform::Error>& error) {
  return error.value_or(
      platform::Error{std::string(platform::kPosixErrorDomain), 0, "the file could not be loaded"});
}

}  // namespace

// What a post finds out, for its outcome; also the post's own Env. Every copy through it is a
// job's copy into this post's "Files" folder, and its one whole-file write is the manifest, so
// what fails here is what the package lacks. Shared with the jobs, which may outlive the
// controller; the fields the jobs write are guarded, the rest belong to the main thread.
class ShareViewController::PostRecord final : public platform::EnvWrapper {
 public:
  explicit PostRecord(platform::Env& env) : EnvWrapper(env) {}

  std::optional<platform::Error> copyFile(const platform::Path& from,
                                          const platform::Path& to) override {
    auto error = EnvWrapper::copyFile(from, to);
    if (error)
      fileNotStored(from.filename().native(), *error);
    return error;
  }
  std::optional<platform::Error> writeFile(const platform::Path& path,
                                           std::string_view bytes) override {
    auto error = EnvWrapper::writeFile(path, bytes);
    if (error)
      update([&](PostOutcome& outcome) { outcome.manifestError = *error; });
    return error;
  }

  void fileNotStored(std::string name, platform::Error error) {
    update([&](PostOutcome& outcome) {
      outcome.unstoredFiles.push_back({std::move(name), std::move(error)});
    });
  }

  // Any thread.
  template <class Change>
  void update(Change change) {
    platform::MutexLock guard(mutex_);
    change(outcome_);
  }
  PostOutcome outcome() const {
    platform::MutexLock guard(mutex_);
    return outcome_;
  }

 private:
  mutable platform::Mutex mutex_;
  PostOutcome outcome_ GUARDED_BY(mutex_);
};

// The loads of one post, paced: at most kCopyWidth file loads (each with its copy) are in flight
// at once, and each one that ends requests the next. A load not yet requested costs nothing but
// its slot, so that a post of 100,000 files holds four pending completions rather than 100,000.
// The links of a slot are requested with its file. Holds one entry of the load group from the
// start until the last slot has been requested, so that the group cannot drain between the end of
// one copy and the request of the next.
class ShareViewController::SlotLoads final : public std::enable_shared_from_this<SlotLoads> {
 public:
  SlotLoads(std::shared_ptr<std::vector<Slot>> slots, std::shared_ptr<PostResults> results,
            const platform::URL& filesURL, std::shared_ptr<PostRecord> record)
      : slots_(std::move(slots)),
        results_(std::move(results)),
        filesURL_(filesURL),
        record_(std::move(record)) {}

  // Main thread, once.
  void start() {
    results_->loadGroup.enter();
    for (std::size_t i = 0; i < kCopyWidth; ++i)
      startNext();
  }

 private:
  // Requests the next slot's loads, or, once every slot has been requested, lets go of the
  // group's entry (exactly one caller sees the first index past the end). Any thread. A provider
  // that completes on the calling thread would make this recurse once per slot: a call made from
  // inside one on the same thread is left to the outer one's loop instead.
  void startNext() {
    thread_local Starting* starting = nullptr;
    if (starting != nullptr && starting->loads == this) {
      ++starting->pending;
      return;
    }
    Starting here{this, 1};
    Starting* const outer = std::exchange(starting, &here);
    while (here.pending > 0) {
      --here.pending;
      startOne();
    }
    starting = outer;
  }

  struct Starting {
    SlotLoads* loads;
    std::size_t pending;
  };

  void startOne() {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= slots_->size()) {
      if (index == slots_->size())
        results_->loadGroup.leave();
      return;
    }
    const Slot& slot = (*slots_)[index];
    // The slot's providers are taken before their loads are requested: a completion lets go of
    // the slot's hold, perhaps before the request has returned, and the provider must outlive
    // the call made on it.
    const std::shared_ptr<platform::ItemProvider> fileProvider = slot.fileProvider;
    const std::shared_ptr<platform::ItemProvider> urlProvider = slot.urlProvider;
    results_->loadGroup.enter();
    fileProvider->loadFileRepresentation(
        slot.fileIdentifier(),
        [loads = shared_from_this(), index](const std::optional<platform::URL>& fileURL,
                                            const std::optional<platform::Error>& error) {
          loads->fileLoaded(index, fileURL, error);
        });
    if (urlProvider) {
      results_->loadGroup.enter();
      urlProvider->loadItem("public.url",
                            [loads = shared_from_this(), job = LinkJob{results_, index}](
                                const std::any& item, const std::optional<platform::Error>& error) {
                              (*loads->slots_)[job.slot].urlProvider.reset();
                              recordSlotLink(job, item, error);
                            });
    }
  }

  void fileLoaded(std::size_t index, const std::optional<platform::URL>& fileURL,
                  const std::optional<platform::Error>& error) {
    Slot& slot = (*slots_)[index];
    // The load is done: the provider is not needed again. Only this slot's completions touch
    // its providers from here on, and the manifest reads none of them.
    slot.fileProvider.reset();
    // The providers were made on the main thread, and their freed blocks wait for it: nothing
    // else allocates there until the manifest. Every so often their pages go back, so that the
    // names the loads record do not come on top of them.
    if ((index + 1) % kLoadsBetweenTrims == 0)
      platform::returnFreedPages(slots_->size());
    // Such a load stores nothing.
    if (!fileURL || error)
      record_->fileNotStored(slot.suggestedName.value_or(""), loadFailure(error));
    storeSlotFile(
        FileJob{results_, index, slot.key.view(), slot.fileExtension(), filesURL_, record_.get()},
        fileURL, error);
    startNext();
  }

  // About 2 MiB of providers, at the longest paths a desktop has.
  static constexpr std::size_t kLoadsBetweenTrims = 16384;

  // Each slot's providers are released as their loads complete; the rest of a slot stays as
  // it was made, for the manifest.
  const std::shared_ptr<std::vector<Slot>> slots_;
  const std::shared_ptr<PostResults> results_;
  const platform::URL filesURL_;
  const std::shared_ptr<PostRecord> record_;
  std::atomic<std::size_t> next_{0};
};

std::shared_ptr<ShareViewController> ShareViewController::create(ShareServices services) {
  return std::shared_ptr<ShareViewController>(new ShareViewController(std::move(services)));
}

void ShareViewController::viewDidLoad() {
  ComposeServiceViewController::viewDidLoad();
  // The key is its own fallback: without a translation the title is "Tessary".
  setTitle(dgettext(kTextDomain, "Tessary"));
}

bool ShareViewController::isContentValid() {
  setCharactersRemaining(std::nullopt);
  return true;
}

void ShareViewController::didSelectPost() {
  // The items are taken from the request and let go of once the slots are made, so that the
  // slots are the only holders of the providers, and each is released as its load completes.
  std::vector<platform::ExtensionItem> items;
  if (auto* context = extensionContext()) {
    std::vector<std::any> inputs = context->takeInputItems();
    items.reserve(inputs.size());
    // All or nothing: one foreign object empties the whole list rather than dropping itself.
    for (std::any& input : inputs) {
      auto* item = std::any_cast<platform::ExtensionItem>(&input);
      if (item == nullptr) {
        items.clear();
        break;
      }
      items.push_back(std::move(*item));
    }
  }
  sendToTessary(items, contentText());
}

void ShareViewController::didSelectCancel() {
  if (auto* context = extensionContext())
    context->cancelRequest(platform::Error::userCancelled());
}

void ShareViewController::sendToTessary(const std::vector<platform::ExtensionItem>& items,
                                        const std::optional<std::string>& note) {
  post_ = std::make_shared<PostRecord>(*services_.env);
  const std::shared_ptr<PostRecord> record = post_;
  platform::Env& env = *record;

  const platform::Expected<platform::Path> replacementDirectory =
      env.makeItemReplacementDirectory();
  if (!replacementDirectory) {
    record->update([&](PostOutcome& outcome) {
      outcome.directoryFailure = {PostOutcome::Step::replacementDirectory,
                                  replacementDirectory.error()};
    });
    log::log().emit(log::ZkLogLevel_warning, "ShareExtension: failed to create package directory");
    finishPost();
    return;
  }

  const platform::URL packageURL =
      platform::URL::fileURL(*replacementDirectory / (ids::zkUUID() + std::string(kPackageSuffix)));
  const platform::URL filesURL = packageURL.appending(kFilesFolderName);

  PostOutcome::Step step = PostOutcome::Step::packageDirectory;
  std::optional<platform::Error> directoryError = env.createDirectory(packageURL.path(), true);
  if (!directoryError) {
    record->update([&](PostOutcome& outcome) { outcome.package = packageURL.path(); });
    step = PostOutcome::Step::filesFolder;
    directoryError = env.createDirectory(filesURL.path(), true);
  }
  if (directoryError) {
    record->update([&](PostOutcome& outcome) {
      outcome.directoryFailure = {step, *directoryError};
    });
    log::log().emit(log::ZkLogLevel_warning, "ShareExtension: failed to create directories: " +
                                                 directoryError->description());
    finishPost();
    return;
  }

  log::log().emit(log::ZkLogLevel_info,
                  "ShareExtension: package=" + packageURL.lastPathComponent());

  auto slots = std::make_shared<std::vector<Slot>>(classifyAttachments(items));
  logSlotCount(slots->size());

  auto results = std::make_shared<PostResults>(slots->size());
  std::make_shared<SlotLoads>(slots, results, filesURL, record)->start();

  // The notification is the group's only long-lived holder of the controller, and it holds it
  // weakly: a controller the host has let go of gets no manifest and opens nothing.
  results->loadGroup.notify(platform::globalQueue(), [weakController = weak_from_this(), slots,
                                                      results, note, packageURL, record] {
    auto controller = weakController.lock();
    if (!controller)
      return;
    platform::mainQueue().async([controller, slots, results, note, packageURL, record] {
      // The loads have let go of their providers, thousands of small blocks spread over the heap
      // among the slots that stay, and the manifest's few large blocks cannot use their pages.
      platform::returnFreedPages(slots->size());
      writeManifest(*slots, results->takeStored(), results->takeLinks(), validNote(note),
                    packageURL, *controller, *record);
    });
  });
}

void ShareViewController::openInApp(const platform::URL& packageURL) {
  if (!post_)
    post_ = std::make_shared<PostRecord>(*services_.env);
  const std::shared_ptr<PostRecord> record = post_;
  const std::string applicationIdentifier =
      mainApplicationIdentifier(platform::mainBundle()->bundleIdentifier);
  platform::Expected<std::optional<platform::URL>> applicationURL =
      services_.workspace ? services_.workspace->urlForApplication(applicationIdentifier)
                          : std::optional<platform::URL>();
  record->update([&](PostOutcome& outcome) {
    outcome.applicationIdentifier = applicationIdentifier;
    outcome.applicationFound = applicationURL && applicationURL->has_value();
    if (!applicationURL)
      outcome.lookupError = applicationURL.error();
  });
  // A lookup that could not tell is no "not found": it fails the way a launch does.
  if (!applicationURL) {
    log::log().emit(log::ZkLogLevel_error,
                    "ShareExtension: open failed: " + applicationURL.error().description());
    finishPost();
    return;
  }
  if (!applicationURL->has_value()) {
    log::log().emit(log::ZkLogLevel_error,
                    "ShareExtension: app not found for bundle ID '" + applicationIdentifier + "'");
    finishPost();
    return;
  }
  // The completion runs on whatever thread the workspace calls back on. Of the running
  // application it tells, only how the package reached it counts here, and where it now is when
  // the launch moved it into a sandbox's reach.
  services_.workspace->open(
      {packageURL}, **applicationURL, platform::OpenConfiguration{},
      [weakController = weak_from_this(), record](
          const std::optional<platform::RunningApplication>& runningApplication,
          const std::optional<platform::Error>& error) {
        if (error)
          log::log().emit(log::ZkLogLevel_error,
                          "ShareExtension: open failed: " + error->description());
        if (runningApplication && !runningApplication->delivery.empty())
          log::log().emit(log::ZkLogLevel_info,
                          "ShareExtension: handed over to " + runningApplication->delivery);
        record->update([&](PostOutcome& outcome) {
          outcome.launched = !error.has_value();
          outcome.launchError = error;
          if (runningApplication) {
            for (const auto& [from, to] : runningApplication->moved) {
              if (outcome.package == from)
                outcome.package = to;
            }
          }
        });
        platform::mainQueue().async([weakController] {
          if (auto controller = weakController.lock())
            controller->finishPost();
        });
      });
}

void ShareViewController::finishPost() {
  if (services_.outcome && post_)
    services_.outcome(post_->outcome());
  if (auto* context = extensionContext())
    context->completeRequestReturningItems();
}

}  // namespace tessary::extension
