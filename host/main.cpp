// tessary-share: the extension host. It turns its command line into a share request, runs the
// share extension's controller through the hooks the platform would call, and reports how the
// request ended. See --help.

#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <memory>

#include "TessaryShareExtension/ShareViewController.h"
#include "host/Attachments.h"
#include "host/ComposeSheet.h"
#include "host/HostServices.h"
#include "host/ShareArguments.h"
#include "host/ShareBundle.h"
#include "platform/DesktopWorkspace.h"
#include "platform/Dispatch.h"
#include "platform/FileItemProvider.h"
#include "platform/LinkItemProvider.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"

namespace {

using namespace tessary::host;

// Messages quote paths and names as they came, and standard error is often a terminal: control
// characters in a file name must not reach it.
void printError(platform::Env& env, const std::string& message) {
  env.writeToStandardError("tessary-share: " + printable(message) + "\n");
}

// The note, when the command line gives one: its text made valid UTF-8, as a sheet's text field
// would hold it, with everything else (spaces, line breaks, a final newline) kept.
platform::Expected<std::optional<std::string>> noteFromArguments(platform::Env& env,
                                                                 const ShareArguments& arguments) {
  if (arguments.note)
    return std::optional<std::string>(platform::makeValidUtf8(*arguments.note));
  if (!arguments.noteFile)
    return std::optional<std::string>();
  std::string bytes;
  if (*arguments.noteFile == "-") {
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
      bytes.append(buffer, got);
    if (std::ferror(stdin))
      return platform::Error::posix(errno, "cannot read the note from standard input");
  } else {
    auto read = env.readFile(*arguments.noteFile);
    if (!read)
      return platform::Error{read.error().domain, read.error().code,
                             "cannot read the note: " + read.error().message};
    bytes = std::move(read).value();
  }
  return std::optional<std::string>(platform::makeValidUtf8(bytes));
}

std::shared_ptr<platform::ItemProvider> providerFor(const Attachment& attachment,
                                                    StoreFailures& failures) {
  if (attachment.link)
    return std::make_shared<platform::LinkItemProvider>(*attachment.link);
  return std::make_shared<LoadWatchingProvider>(
      std::make_shared<platform::FileItemProvider>(attachment.path),
      printable(attachment.path.filename().native()), failures);
}

void warnAboutIgnored(platform::Env& env, const std::vector<ItemPreview>& previews) {
  for (std::size_t i = 0; i < previews.size(); ++i) {
    for (const auto& attachment : previews[i].attachments) {
      if (attachment.fate != AttachmentPreview::Fate::ignored)
        continue;
      std::string where = previews.size() > 1 ? " (item " + std::to_string(i + 1) + ")" : "";
      printError(env, "ignoring \"" + attachment.name + "\"" + where + ", " + attachment.kind +
                          ": " + attachment.reason);
    }
  }
}

int run(int argc, char** argv) {
  // The sheet's texts are translated; numbers and dates keep the C locale's form.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  bindtextdomain(tessary::ShareViewController::kTextDomain, TESSARY_LOCALE_DIR);
  bind_textdomain_codeset(tessary::ShareViewController::kTextDomain, "UTF-8");

  platform::Env& env = platform::Env::Default();
  // The bundle comes first: the settings and the log folder are found through it.
  platform::setMainBundle(
      shareExtensionBundle(env.environmentVariable(kBundleIdentifierTestVariable)));
  platform::UserDefaults::standard().applyArguments(argc, argv);

  ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
    env.writeToStandardOutput(early->standardOutput);
    env.writeToStandardError(early->standardError);
    return early->status;
  }

  // Everything the command line names is checked before anything is made.
  auto resolved = resolveItems(std::get<ShareArguments>(parsed).items);
  if (!resolved) {
    printError(env, resolved.error().message);
    return kExitUsage;
  }
  auto note = noteFromArguments(env, std::get<ShareArguments>(parsed));
  if (!note) {
    printError(env, note.error().message);
    return kExitUsage;
  }
  // A post holds every one of its loads at once; what has served by then is let go before it
  // starts, so that a post of thousands of files does not also carry its command line, its items
  // and their previews.
  parsed = EarlyExit{};

  // The extension's jobs may outlive the controller, so what they use lives as long as the
  // process does (and is never destroyed, like the process's own Env).
  static auto* recordingEnv = new PackageRecordingEnv(env);

  std::vector<std::any> inputItems;
  std::vector<std::vector<std::shared_ptr<platform::ItemProvider>>> providers;
  for (const Item& item : resolved.value()) {
    platform::ExtensionItem extensionItem;
    extensionItem.attributedTitle =
        item.title ? std::optional<std::string>(platform::makeValidUtf8(*item.title))
                   : std::nullopt;
    auto& itemProviders = providers.emplace_back();
    for (const Attachment& attachment : item.attachments)
      itemProviders.push_back(providerFor(attachment, recordingEnv->storeFailures()));
    extensionItem.attachments = itemProviders;
    inputItems.emplace_back(std::move(extensionItem));
  }
  std::vector<ItemPreview> previews = previewItems(resolved.value(), providers);
  resolved = std::vector<Item>();
  providers = std::vector<std::vector<std::shared_ptr<platform::ItemProvider>>>();

  auto workspace =
      std::make_shared<ObservingWorkspace>(std::make_shared<platform::DesktopWorkspace>());
  auto context = std::make_shared<HostExtensionContext>(std::move(inputItems));
  auto controller = tessary::ShareViewController::create({recordingEnv, workspace});

  controller->setExtensionContext(context);
  controller->viewDidLoad();
  const auto post = [&](std::optional<std::string> text) {
    previews = std::vector<ItemPreview>();
    controller->setContentText(std::move(text));
    controller->didSelectPost();
  };
  if (!controller->isContentValid()) {
    printError(env, "the extension does not accept what is shared");
    controller->didSelectCancel();
  } else if (note.value()) {
    warnAboutIgnored(env, previews);
    post(note.value());
  } else if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
    const SheetResult sheet =
        runComposeSheet(STDIN_FILENO, STDERR_FILENO, controller->title(), previews);
    if (sheet.posted)
      post(platform::makeValidUtf8(sheet.note));
    else
      controller->didSelectCancel();
  } else {
    warnAboutIgnored(env, previews);
    post(std::nullopt);
  }

  // The request ends by the extension's doing; ending it stops the queue.
  platform::mainQueue().run();
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationWillTerminateNotification);

  if (context->state() == HostExtensionContext::State::cancelled)
    return kExitCancelled;

  const auto package = recordingEnv->package();
  const auto observed = workspace->observations();
  int status = kExitNotHandedOver;
  if (!package) {
    printError(env, "the package could not be made in " + env.temporaryDirectory().string());
  } else if (observed.lookupError) {
    printError(env, "the Tessary application could not be looked up: " +
                        observed.lookupError->message + "; the package stays in place");
  } else if (!observed.applicationFound) {
    const std::string identifier = observed.lookedUp.empty() ? "" : observed.lookedUp.back();
    // The desktop ignores an entry whose program is missing, as if there were no entry.
    printError(env, "no Tessary application is installed: there is no desktop entry \"" +
                        identifier + ".desktop\" whose program exists; the package stays in place");
  } else if (!observed.launched.value_or(false)) {
    printError(env,
               "the Tessary application could not be started" +
                   (observed.launchError ? ": " + observed.launchError->message : std::string()) +
                   "; the package stays in place");
  } else {
    status = kExitHandedOver;
  }
  // A package that lacks a file or its manifest was not handed over as asked: a caller that
  // trusts status 0 may well delete what it shared.
  if (package) {
    const StoreFailures& failures = recordingEnv->storeFailures();
    for (const auto& file : failures.files()) {
      printError(env, "\"" + file.name + "\" was not stored: " + file.error.message);
      status = kExitNotHandedOver;
    }
    if (const auto manifest = failures.manifest()) {
      printError(env, "the manifest could not be written: " + manifest->message);
      status = kExitNotHandedOver;
    }
    if (status == kExitNotHandedOver && observed.launched.value_or(false))
      printError(env, "the package was handed over to the Tessary application incomplete");
  }
  if (package)
    env.writeToStandardOutput(package->string() + "\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
