#include "TessaryShareExtension/ShareViewController.h"

#include <libintl.h>

#include "TessaryShareExtension/ClassifyAttachments.h"
#include "TessaryShareExtension/LoadJobs.h"
#include "TessaryShareExtension/Manifest.h"
#include "TessaryShareExtension/PostResults.h"
#include "ids/ZkUUID.h"
#include "log/ZkLogger.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"

namespace tessary {
namespace {

// The main application's identifier: the extension's own, less its last component.
std::string mainApplicationIdentifier(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier)
    return "";
  const std::size_t lastDot = bundleIdentifier->rfind('.');
  return lastDot == std::string::npos ? "" : bundleIdentifier->substr(0, lastDot);
}

void completeRequest(ShareViewController& controller) {
  if (auto* context = controller.extensionContext())
    context->completeRequestReturningItems();
}

// Runs on the main thread once the open request has finished.
void completeShareRequest(const std::weak_ptr<ShareViewController>& weakController) {
  if (auto controller = weakController.lock())
    completeRequest(*controller);
}

// The open request's completion, on whatever thread the workspace calls back on. The running
// application it is given has no use here.
void finishOpening(std::weak_ptr<ShareViewController> weakController,
                   const std::optional<platform::RunningApplication>& /*runningApplication*/,
                   const std::optional<platform::Error>& error) {
  if (error)
    zk::log().emit(zk::ZkLogLevel_error, "ShareExtension: open failed: " + error->description());
  platform::mainQueue().async(
      [weakController = std::move(weakController)] { completeShareRequest(weakController); });
}

}  // namespace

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
  std::vector<platform::ExtensionItem> items;
  if (auto* context = extensionContext()) {
    // All or nothing: one foreign object empties the whole list rather than dropping itself.
    for (const std::any& input : context->inputItems()) {
      const auto* item = std::any_cast<platform::ExtensionItem>(&input);
      if (item == nullptr) {
        items.clear();
        break;
      }
      items.push_back(*item);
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
  platform::Env& env = *services_.env;

  const platform::Expected<platform::Path> replacementDirectory =
      env.makeItemReplacementDirectory();
  if (!replacementDirectory) {
    zk::log().emit(zk::ZkLogLevel_warning, "ShareExtension: failed to create package directory");
    completeRequest(*this);
    return;
  }

  const platform::URL packageURL =
      platform::URL::fileURL(*replacementDirectory / (zk::zkUUID() + ".tessary-package"));
  const platform::URL filesURL = packageURL.appending("Files");

  std::optional<platform::Error> directoryError = env.createDirectory(packageURL.path(), true);
  if (!directoryError)
    directoryError = env.createDirectory(filesURL.path(), true);
  if (directoryError) {
    zk::log().emit(zk::ZkLogLevel_warning, "ShareExtension: failed to create directories: " +
                                               directoryError->description());
    completeRequest(*this);
    return;
  }

  zk::log().emit(zk::ZkLogLevel_info, "ShareExtension: package=" + packageURL.lastPathComponent());

  auto slots = std::make_shared<const std::vector<Slot>>(classifyAttachments(items));
  logSlotCount(slots->size());

  auto results = std::make_shared<PostResults>();
  for (const Slot& slot : *slots) {
    results->loadGroup.enter();
    slot.fileProvider->loadFileRepresentation(
        slot.fileIdentifier,
        [job = FileJob{results, slot.key, slot.fileExtension, filesURL, &env}](
            const std::optional<platform::URL>& fileURL,
            const std::optional<platform::Error>& error) { storeSlotFile(job, fileURL, error); });
    if (slot.urlProvider) {
      results->loadGroup.enter();
      slot.urlProvider->loadItem(
          "public.url", [job = LinkJob{results, slot.key}](
                            const std::any& item, const std::optional<platform::Error>& error) {
            recordSlotLink(job, item, error);
          });
    }
  }

  // The notification is the group's only long-lived holder of the controller, and it holds it
  // weakly: a controller the host has let go of gets no manifest and opens nothing.
  results->loadGroup.notify(platform::globalQueue(), [weakController = weak_from_this(), slots,
                                                      results, note, packageURL, env = &env] {
    auto controller = weakController.lock();
    if (!controller)
      return;
    platform::mainQueue().async([controller, slots, results, note, packageURL, env] {
      writeManifest(*slots, results->storedFiles, results->sharedLinks, note, packageURL,
                    *controller, *env);
    });
  });
}

void ShareViewController::openInApp(const platform::URL& packageURL) {
  const std::string applicationIdentifier =
      mainApplicationIdentifier(platform::mainBundle()->bundleIdentifier);
  platform::Expected<std::optional<platform::URL>> applicationURL =
      services_.workspace ? services_.workspace->urlForApplication(applicationIdentifier)
                          : std::optional<platform::URL>();
  // A lookup that could not tell is no "not found": it fails the way a launch does.
  if (!applicationURL) {
    zk::log().emit(zk::ZkLogLevel_error,
                   "ShareExtension: open failed: " + applicationURL.error().description());
    completeRequest(*this);
    return;
  }
  if (!applicationURL->has_value()) {
    zk::log().emit(zk::ZkLogLevel_error,
                   "ShareExtension: app not found for bundle ID '" + applicationIdentifier + "'");
    completeRequest(*this);
    return;
  }
  services_.workspace->open(
      {packageURL}, **applicationURL, platform::OpenConfiguration{},
      [weakController = weak_from_this()](
          const std::optional<platform::RunningApplication>& runningApplication,
          const std::optional<platform::Error>& error) {
        finishOpening(weakController, runningApplication, error);
      });
}

}  // namespace tessary
