// tessary-share: the extension host. It turns its command line into a share request, runs the
// share extension's controller through the hooks the platform would call, and reports how the
// request ended. See --help.

#include <fcntl.h>
#include <libintl.h>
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
#include "host/PostReport.h"
#include "host/ShareArguments.h"
#include "host/ShareBundle.h"
#include "host/ShareRequest.h"
#include "host/TerminalSheet.h"
#include "platform/DesktopWorkspace.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"

namespace {

using namespace tessary::host;

void printError(platform::Env& env, const std::string& message) {
  env.writeToStandardError("tessary-share: " + printable(message) + "\n");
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

// The sheet that asks for the note: the terminal's, when standard input and standard error are
// one. None when the note is given or there is nobody to ask.
std::unique_ptr<ComposeSheet> chooseComposeSheet(platform::Env& env, const ShareRequest& request) {
  if (request.note || !env.isTerminal(STDIN_FILENO) || !env.isTerminal(STDERR_FILENO))
    return nullptr;
  return std::make_unique<TerminalComposeSheet>(STDIN_FILENO, STDERR_FILENO);
}

int nothingToShare(platform::Env& env, const std::vector<ItemPreview>& previews) {
  warnAboutIgnored(env, previews);
  printError(env,
             "nothing to share: none of the attachments is a PDF, an image or a mail message, "
             "and there is no note");
  return kExitUsage;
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

  auto request = [&]() -> std::variant<ShareRequest, RequestRefusal, EarlyExit> {
    ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* early = std::get_if<EarlyExit>(&parsed))
      return std::move(*early);
    // Everything the command line names is checked before anything is made.
    auto made = makeShareRequest(env, std::get<ShareArguments>(parsed));
    if (auto* refusal = std::get_if<RequestRefusal>(&made))
      return std::move(*refusal);
    return std::move(std::get<ShareRequest>(made));
  }();
  if (const auto* early = std::get_if<EarlyExit>(&request)) {
    env.writeToStandardOutput(early->standardOutput);
    env.writeToStandardError(early->standardError);
    return early->status;
  }
  if (const auto* refusal = std::get_if<RequestRefusal>(&request)) {
    printError(env, refusal->message);
    return refusal->status;
  }
  ShareRequest& share = std::get<ShareRequest>(request);

  const std::unique_ptr<ComposeSheet> sheet = chooseComposeSheet(env, share);
  // A post that carries no file and no note would hand over an empty package, and a caller that
  // trusts status 0 may well delete what it meant to share.
  if (!share.anyFile && !sheet && share.note.value_or("").empty())
    return nothingToShare(env, share.previews);

  auto outcome = std::make_shared<std::optional<tessary::PostOutcome>>();
  auto context = std::make_shared<HostExtensionContext>(std::move(share.inputItems));
  auto controller = tessary::ShareViewController::create(
      {&env, std::make_shared<platform::DesktopWorkspace>(),
       [outcome](const tessary::PostOutcome& reported) { *outcome = reported; }});

  controller->setExtensionContext(context);
  controller->viewDidLoad();
  // A post holds every one of its loads at once; the previews have served by then and are let
  // go before it starts, so that a post of thousands of files does not also carry them.
  const auto post = [&](std::optional<std::string> text) {
    share.previews = std::vector<ItemPreview>();
    controller->setContentText(std::move(text));
    controller->didSelectPost();
  };
  if (!controller->isContentValid()) {
    printError(env, "the extension does not accept what is shared");
    controller->didSelectCancel();
  } else if (sheet) {
    const SheetResult result = sheet->run(controller->title(), share.previews);
    if (result.posted && !share.anyFile && result.note.empty()) {
      sheet->close();
      return nothingToShare(env, share.previews);
    }
    if (result.posted)
      post(platform::makeValidUtf8(result.note));
    else
      controller->didSelectCancel();
  } else {
    warnAboutIgnored(env, share.previews);
    post(share.note);
  }

  // The request ends by the extension's doing; ending it stops the queue.
  platform::mainQueue().run();
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationWillTerminateNotification);
  if (sheet)
    sheet->close();

  const PostReport report = reportPost(PostObservations{
      .cancelled = context->state() == HostExtensionContext::State::cancelled,
      .outcome = *outcome,
      .temporaryDirectory = env.temporaryDirectory(),
      .applicationFolders = applicationFolders(env),
  });
  env.writeToStandardError(report.standardError);
  env.writeToStandardOutput(report.standardOutput);
  return report.status;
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
