// tessary-share: the extension host. It turns its command line into a share request, runs the
// share extension's controller through the hooks the platform would call, and reports how the
// request ended. See --help.

#include <fcntl.h>
#include <libintl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <memory>
#include <new>

#include "TessaryShareExtension/ShareViewController.h"
#include "host/Attachments.h"
#include "host/ComposeSheet.h"
#include "host/HostServices.h"
#include "host/ShareArguments.h"
#include "host/ShareBundle.h"
#include "platform/Dispatch.h"
#include "platform/FileItemProvider.h"
#include "platform/GioWorkspace.h"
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

// Where the desktop looks for application entries, in its order.
std::vector<platform::Path> applicationFolders(platform::Env& env) {
  std::vector<platform::Path> folders = {platform::xdgDataHome(env) / "applications"};
  for (const auto& folder : platform::xdgDataDirs(env))
    folders.push_back(folder / "applications");
  return folders;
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
    // Out of descriptors or memory is no usage error: the same command may well work later.
    return resolved.error().code != 0 ? kExitNotHandedOver : kExitUsage;
  }
  auto note = noteFromArguments(env, std::get<ShareArguments>(parsed));
  if (!note) {
    printError(env, note.error().message);
    const long code = note.error().code;
    return code == EMFILE || code == ENFILE || code == ENOMEM ? kExitNotHandedOver : kExitUsage;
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

  auto workspace = std::make_shared<ObservingWorkspace>(std::make_shared<platform::GioWorkspace>());
  auto context = std::make_shared<HostExtensionContext>(std::move(inputItems));
  auto controller = tessary::ShareViewController::create({recordingEnv, workspace});

  controller->setExtensionContext(context);
  controller->viewDidLoad();
  const auto post = [&](std::optional<std::string> text) {
    previews = std::vector<ItemPreview>();
    controller->setContentText(std::move(text));
    controller->didSelectPost();
  };
  // A post that carries no file and no note would hand over an empty package, and a caller that
  // trusts status 0 may well delete what it meant to share.
  const bool anyFile = std::any_of(previews.begin(), previews.end(), [](const ItemPreview& item) {
    return std::any_of(item.attachments.begin(), item.attachments.end(),
                       [](const auto& a) { return a.fate == AttachmentPreview::Fate::file; });
  });
  const auto nothingToShare = [&] {
    warnAboutIgnored(env, previews);
    printError(env,
               "nothing to share: none of the attachments is a PDF, an image or a mail message, "
               "and there is no note");
    return kExitUsage;
  };
  const bool interactive = !note.value() && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  if (!anyFile && !interactive && note.value().value_or("").empty())
    return nothingToShare();
  if (!controller->isContentValid()) {
    printError(env, "the extension does not accept what is shared");
    controller->didSelectCancel();
  } else if (note.value()) {
    warnAboutIgnored(env, previews);
    post(note.value());
  } else if (interactive) {
    const SheetResult sheet =
        runComposeSheet(STDIN_FILENO, STDERR_FILENO, controller->title(), previews);
    // What was typed while the sheet was up and not read (the rest of a paste after Ctrl-D) must
    // not reach the shell as commands once the program ends.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    if (sheet.posted && !anyFile && sheet.note.empty())
      return nothingToShare();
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
  const auto directoryError = recordingEnv->packageDirectoryError();
  if (!package) {
    const auto why = recordingEnv->replacementDirectoryError();
    const auto reason = why ? why : directoryError;
    printError(env, "the package could not be made in " + env.temporaryDirectory().string() +
                        (reason ? ": " + reason->message : std::string()));
  } else if (directoryError) {
    printError(env, "the package's \"Files\" folder could not be made: " + directoryError->message +
                        "; the empty package stays at " + package->string());
  } else if (!observed.applicationFound) {
    const std::string identifier = observed.lookedUp.empty() ? "" : observed.lookedUp.back();
    // The desktop ignores an entry whose program is missing, as if there were no entry.
    std::string folders;
    for (const auto& folder : applicationFolders(env))
      folders += (folders.empty() ? "" : ", ") + folder.string();
    printError(env, "no Tessary application is installed: there is no desktop entry \"" +
                        identifier + ".desktop\" whose program exists in " + folders +
                        "; install the Tessary application, or put its desktop entry \"" +
                        identifier + ".desktop\" into " +
                        (platform::xdgDataHome(env) / "applications").string() +
                        "; the package stays in place");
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
  if (package && !directoryError) {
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
  // Only a package with its "Files" folder is one the main application can read.
  if (package && !directoryError)
    env.writeToStandardOutput(package->string() + "\n");
  return status;
}

}  // namespace

namespace {

// A process started with a standard stream closed (by a launcher, cron, or `>&-`) hands that
// number to the next file it opens: a stored copy or the log file would then receive what is
// written to the stream. Every closed one is put on /dev/null before anything else opens a file.
void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // open() answers the lowest free number, which is this one: the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      // Not even /dev/null: there is no safe way on.
      ::_exit(kExitNotHandedOver);
    }
  }
}

// Out of memory, on whatever thread: say so and end, rather than abort on an uncaught
// std::bad_alloc with a message that names no cause. Writes without allocating.
void outOfMemory() {
  constexpr char kMessage[] = "tessary-share: out of memory; the post was not completed\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitNotHandedOver);
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  std::set_new_handler(outOfMemory);
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    // Threads and descriptors that cannot be had end up here.
    platform::Env::Default().writeToStandardError(
        std::string("tessary-share: the post was not completed: ") + error.what() + "\n");
    return kExitNotHandedOver;
  }
}
