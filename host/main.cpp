// tessary-share: the extension host. It turns its command line into a share request, runs the
// share extension's controller through the hooks the platform would call, and reports how the
// request ended. See --help.

#include <fcntl.h>
#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "TessaryShareExtension/ShareViewController.h"
#include "desktop/DesktopWorkspace.h"
#include "desktop/Placeholders.h"
#include "host/Attachments.h"
#include "host/ComposeSheet.h"
#include "host/DesktopActions.h"
#include "host/DesktopSheet.h"
#include "host/HostServices.h"
#include "host/PostNotification.h"
#include "host/PostProgress.h"
#include "host/PostReport.h"
#include "host/ShareArguments.h"
#include "host/ShareBundle.h"
#include "host/ShareRequest.h"
#include "host/StopSignals.h"
#include "host/TerminalSheet.h"
#include "host/notify/DesktopNotifier.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FreedPages.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"

// The program's messages, translated through the sheet's domain (bound in run()).
#define _(text) ::dgettext(tessary::extension::ShareViewController::kTextDomain, text)

namespace {

using namespace tessary::host;
namespace notify = tessary::notify;
namespace desktop = tessary::desktop;

void printError(tessary::platform::Env& env, const std::string& message) {
  env.writeToStandardError("tessary-share: " + printable(message) + "\n");
}

// What a run says on standard error before its post, kept so that a run that ends there can
// tell a desktop user the same words in a notification.
class ErrorLines {
 public:
  explicit ErrorLines(tessary::platform::Env& env) : env_(env) {}
  void say(const std::string& message) { write("tessary-share: " + printable(message) + "\n"); }
  // Lines that are whole already.
  void write(const std::string& lines) {
    env_.writeToStandardError(lines);
    said_ += lines;
  }
  const std::string& said() const { return said_; }

 private:
  tessary::platform::Env& env_;
  std::string said_;
};

// Where the desktop looks for application entries, in its order.
std::vector<tessary::platform::Path> applicationFolders(tessary::platform::Env& env) {
  std::vector<tessary::platform::Path> folders = {tessary::platform::xdgDataHome(env) /
                                                  "applications"};
  for (const auto& folder : tessary::platform::xdgDataDirs(env))
    folders.push_back(folder / "applications");
  return folders;
}

void warnAboutIgnored(ErrorLines& errors, const std::vector<ItemPreview>& previews) {
  for (std::size_t i = 0; i < previews.size(); ++i) {
    for (const auto& attachment : previews[i].attachments) {
      if (attachment.fate != AttachmentPreview::Fate::ignored)
        continue;
      std::string line = previews.size() > 1
                             ? _("ignoring \"{name}\" (item {item}), {kind}: {reason}")
                             : _("ignoring \"{name}\", {kind}: {reason}");
      // The values last, and the name at the very end: it may itself hold a placeholder.
      line = desktop::substitute(
          desktop::substitute(desktop::substitute(line, "{item}", std::to_string(i + 1)), "{kind}",
                              attachment.kind),
          "{reason}", attachment.reason);
      errors.say(desktop::substitute(line, "{name}", attachment.name));
    }
  }
}

// What the user is shown while choosing and posting, as the command line and the streams allow.
struct SheetDecision {
  std::unique_ptr<ComposeSheet> sheet = {};
  bool desktop = false;
  // Why the sheet asked for cannot be shown; empty when it can (or none was asked for).
  std::string refusal = {};
};

std::filesystem::path runningProgram() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

std::unique_ptr<ComposeSheet> desktopSheet(tessary::platform::Env& env,
                                           const ShareRequest& request) {
  const auto helper = findSheetProgram(env, runningProgram());
  if (!helper)
    return nullptr;
  return std::make_unique<DesktopComposeSheet>(*helper, request.attachmentPaths);
}

// A note on the command line posts at once. Otherwise --sheet decides; "auto" prefers the
// terminal the user typed the command on, then a window on the desktop, then none.
SheetDecision chooseComposeSheet(tessary::platform::Env& env, const ShareRequest& request,
                                 SheetChoice choice) {
  if (request.note || choice == SheetChoice::none)
    return {};
  const bool terminal = env.isTerminal(STDIN_FILENO) && env.isTerminal(STDERR_FILENO);
  if (choice == SheetChoice::terminal || (choice == SheetChoice::automatic && terminal)) {
    if (!terminal) {
      return {.refusal = _("--sheet=terminal needs standard input and standard error on a "
                           "terminal")};
    }
    return {.sheet = std::make_unique<TerminalComposeSheet>(STDIN_FILENO, STDERR_FILENO)};
  }
  if (!displayNamed(env)) {
    if (choice == SheetChoice::desktop)
      return {.refusal = _("--sheet=desktop needs a display, and neither WAYLAND_DISPLAY nor "
                           "DISPLAY is set")};
    return {};
  }
  auto sheet = desktopSheet(env, request);
  if (!sheet && choice == SheetChoice::desktop)
    return {.refusal = _("--sheet=desktop: the desktop sheet (tessary-share-sheet) is not "
                         "installed")};
  const bool desktop = sheet != nullptr;
  return {.sheet = std::move(sheet), .desktop = desktop};
}

// `text` with "{path}" replaced by `path`, made printable.
std::string withPath(const char* text, const std::filesystem::path& path) {
  return desktop::substitute(text, "{path}", printable(path.string()));
}

int desktopActions(tessary::platform::Env& env, DesktopActionsRequest request) {
  if (request == DesktopActionsRequest::install) {
    const std::filesystem::path program = runningProgram();
    if (program.empty()) {
      printError(env, _("cannot tell where this program is (/proc/self/exe)"));
      return kExitNotHandedOver;
    }
    auto written = installDesktopActions(env, program);
    if (!written) {
      printError(env, written.error().message);
      return kExitNotHandedOver;
    }
    for (const auto& path : *written)
      env.writeToStandardOutput(withPath(_("installed {path}"), path) + "\n");
    return kExitHandedOver;
  }
  auto removed = removeDesktopActions(env);
  if (!removed) {
    printError(env, removed.error().message);
    return kExitNotHandedOver;
  }
  if (removed->empty())
    env.writeToStandardOutput(std::string(_("no file-manager entries to remove")) + "\n");
  for (const auto& path : *removed)
    env.writeToStandardOutput(withPath(_("removed {path}"), path) + "\n");
  return kExitHandedOver;
}

SharedCounts sharedCounts(const std::vector<ItemPreview>& previews) {
  SharedCounts counts;
  for (const auto& item : previews) {
    for (const auto& attachment : item.attachments) {
      counts.files += attachment.fate == AttachmentPreview::Fate::file ? 1 : 0;
      counts.links += attachment.fate == AttachmentPreview::Fate::link ? 1 : 0;
    }
  }
  return counts;
}

std::uint64_t bytesToStore(const std::vector<ItemPreview>& previews) {
  std::uint64_t total = 0;
  for (const auto& item : previews) {
    for (const auto& attachment : item.attachments) {
      if (attachment.fate == AttachmentPreview::Fate::file)
        total += attachment.size.value_or(0);
    }
  }
  return total;
}

void sayNothingToShare(ErrorLines& errors, const std::vector<ItemPreview>& previews) {
  warnAboutIgnored(errors, previews);
  errors.say(
      _("nothing to share: none of the attachments is a PDF, an image or a mail message, and "
        "there is no note"));
}

// The desktop entry a notification is shown under: the main application's, as the post found it
// or as the bundle identifier names it.
notify::NotifierSettings notifierSettings(const tessary::extension::PostOutcome* outcome) {
  if (outcome && !outcome->applicationIdentifier.empty())
    return {.applicationId = outcome->applicationIdentifier};
  const std::string bundleIdentifier =
      tessary::platform::mainBundle()->bundleIdentifier.value_or("");
  return {.applicationId = bundleIdentifier.substr(0, bundleIdentifier.rfind('.'))};
}

// The sheet's texts are translated; numbers and dates keep the C locale's form.
void bindMessageCatalogue() {
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // Tests of a staged install point the program at its catalogues with this variable; nothing
  // else reads it.
  const char* localeDir = std::getenv("TESSARY_SHARE_LOCALE_DIR");
  bindtextdomain(tessary::extension::ShareViewController::kTextDomain,
                 localeDir && *localeDir ? localeDir : TESSARY_LOCALE_DIR);
  bind_textdomain_codeset(tessary::extension::ShareViewController::kTextDomain, "UTF-8");
}

// The bundle comes first: the settings and the log folder are found through it. Then the
// `-Key YES` settings leave the command line (`argc` shrinks), and the rest is the parser's.
void applyBundleAndSettings(tessary::platform::Env& env, int& argc, char** argv) {
  tessary::platform::setMainBundle(
      shareExtensionBundle(env.environmentVariable(kBundleIdentifierTestVariable)));
  tessary::platform::UserDefaults::standard().applyArguments(argc, argv);
}

using RequestOrEnd = std::variant<ShareRequest, RequestRefusal, EarlyExit>;

// The request the command line makes, or why the run ends before it. Everything the command
// line names is checked before anything is made.
RequestOrEnd buildRequest(tessary::platform::Env& env, ParsedCommandLine& parsed,
                          const ShareArguments& options) {
  if (auto* early = std::get_if<EarlyExit>(&parsed))
    return std::move(*early);
  auto made = makeShareRequest(env, options);
  if (auto* refusal = std::get_if<RequestRefusal>(&made))
    return std::move(*refusal);
  return std::move(std::get<ShareRequest>(made));
}

// How a run tells its user what became of it. Someone who started the post from a file manager
// sees no standard error: the desktop tells them instead, of every way the run ends but a
// cancel, which was their own doing.
class RunVoice {
 public:
  RunVoice(tessary::platform::Env& env, bool notify)
      : env_(env),
        terminalError_(env.isTerminal(STDERR_FILENO)),
        notifying_(notify || !terminalError_),
        errors_(env) {}

  bool terminalError() const { return terminalError_; }
  bool notifying() const { return notifying_; }
  ErrorLines& errors() { return errors_; }

  // Ends a run before its post, with what it has said.
  int refused(int status) {
    if (notifying_ && status != kExitHandedOver && !errors_.said().empty())
      notify::notifyOutcome(env_, refusalOutcome(errors_.said()), notifierSettings(nullptr));
    return status;
  }
  int nothingToShare(const std::vector<ItemPreview>& previews) {
    sayNothingToShare(errors_, previews);
    return refused(kExitUsage);
  }

 private:
  tessary::platform::Env& env_;
  const bool terminalError_;
  const bool notifying_;
  ErrorLines errors_;
};

// One post: the share extension's controller over the host's context and workspace, and what
// it reports when the post has ended. Every copy of the post counts its bytes in `stored`, for
// the sheet's bar and the terminal's line.
class Post {
 public:
  Post(tessary::platform::Env& env, ShareRequest& share,
       const std::optional<std::string>& inheritedToken)
      : share_(share),
        postEnv_(env, stored_),
        outcome_(std::make_shared<std::optional<tessary::extension::PostOutcome>>()),
        context_(std::make_shared<HostExtensionContext>(std::move(share.inputItems))),
        workspace_(std::make_shared<tessary::desktop::DesktopWorkspace>()) {
    // The application gets the token we were started with, unless the sheet gets a fresher one.
    workspace_->setActivationToken(inheritedToken);
    controller_ = tessary::extension::ShareViewController::create(
        {&postEnv_, workspace_,
         [outcome = outcome_](const tessary::extension::PostOutcome& reported) {
           *outcome = reported;
         }});
    controller_->setExtensionContext(context_);
    controller_->viewDidLoad();
  }

  tessary::extension::ShareViewController& controller() { return *controller_; }
  const tessary::platform::ByteCounter& stored() const { return stored_; }
  void setActivationToken(const std::optional<std::string>& token) {
    workspace_->setActivationToken(token);
  }

  // A post holds every one of its loads at once; the previews have served by then and are let
  // go before it starts, so that a post of thousands of files does not also carry them.
  void start(std::optional<std::string> note) {
    // The loads, the copies and the launch run on the global queue. Its first worker starts
    // now, while this thread lets the previews go, makes the package's folders and opens the
    // log, rather than when the first load is submitted.
    tessary::platform::prepareGlobalQueue();
    share_.previews = std::vector<ItemPreview>();
    share_.attachmentPaths = {};
    controller_->setContentText(std::move(note));
    // From here to its end, a stop signal leaves no half package behind (host/StopSignals.h).
    stopSignals_.emplace();
    controller_->didSelectPost();
  }
  void cancel() { controller_->didSelectCancel(); }

  bool ended() const { return context_->state() != HostExtensionContext::State::open; }
  bool cancelled() const { return context_->state() == HostExtensionContext::State::cancelled; }
  const std::optional<tessary::extension::PostOutcome>& outcome() const { return *outcome_; }

  // A stop signal has come and the package is not finished: the post is to end now. Closes the
  // gate to its copies when it answers true.
  bool mustStop() { return stopSignals_ && stopSignals_->caught() != 0 && postEnv_.stop(); }
  int stopSignal() const { return stopSignals_ ? stopSignals_->caught() : 0; }
  tessary::platform::CopyReportingEnv& postEnv() { return postEnv_; }

 private:
  ShareRequest& share_;
  tessary::platform::ByteCounter stored_;
  tessary::platform::CopyReportingEnv postEnv_;
  std::shared_ptr<std::optional<tessary::extension::PostOutcome>> outcome_;
  std::shared_ptr<HostExtensionContext> context_;
  std::shared_ptr<tessary::desktop::DesktopWorkspace> workspace_;
  std::shared_ptr<tessary::extension::ShareViewController> controller_;
  std::optional<StopSignals> stopSignals_;
};

// Shows the sheet, if any, and starts the post or cancels it as the user chose. Answers the
// status when the run ends here instead.
std::optional<int> composeAndStart(RunVoice& voice, Post& post, ShareRequest& share,
                                   SheetDecision& decision, SheetChoice choice) {
  if (!post.controller().isContentValid()) {
    voice.errors().say(_("the extension does not accept what is shared"));
    post.cancel();
    return std::nullopt;
  }
  if (!decision.sheet) {
    warnAboutIgnored(voice.errors(), share.previews);
    post.start(share.note);
    return std::nullopt;
  }
  const SheetResult result = decision.sheet->run(post.controller().title(), share.previews);
  if (result.unavailable) {
    // Only "auto" gets here: the display named in the environment cannot be had, and the post
    // goes on as it would without one.
    if (choice == SheetChoice::desktop) {
      voice.errors().say(result.problem);
      return voice.refused(kExitUsage);
    }
    decision.sheet.reset();
    decision.desktop = false;
    if (!share.anyFile)
      return voice.nothingToShare(share.previews);
    warnAboutIgnored(voice.errors(), share.previews);
    post.start(std::nullopt);
  } else if (result.posted && !share.anyFile && result.note.empty()) {
    // The sheet does not offer Post then; a sheet that posts all the same is refused.
    decision.sheet->close();
    return voice.nothingToShare(share.previews);
  } else if (result.posted) {
    if (result.activationToken)
      post.setActivationToken(result.activationToken);
    post.start(tessary::platform::makeValidUtf8(result.note));
  } else {
    post.cancel();
  }
  return std::nullopt;
}

// A stop signal came before the package was finished, and the main queue runs nothing more:
// the package goes, the user is told, and the process ends as killed by that signal.
[[noreturn]] void endStoppedPost(tessary::platform::Env& env, Post& post,
                                 const SheetDecision& decision) {
  const StoppedPost stopped = removeUnfinishedPackage(post.postEnv());
  if (decision.sheet)
    decision.sheet->close();
  env.writeToStandardError(stoppedPostLine(post.stopSignal(), stopped));
  tessary::platform::NotificationCenter::defaultCenter().post(
      tessary::platform::kApplicationWillTerminateNotification);
  endAsKilledBy(post.stopSignal());
}

// The request ends by the extension's doing. Meanwhile the store's progress is shown every
// tenth of a second: in the desktop sheet, or as a line on a terminal's standard error (never
// both, and never on a standard error that is not a terminal).
void waitForThePost(tessary::platform::Env& env, Post& post, const SheetDecision& decision,
                    std::uint64_t total, bool terminalError, const std::optional<int>& progressFd) {
  PostProgress progress(env, post.stored(), total, decision.sheet.get(),
                        terminalError && !decision.desktop, progressFd);
  while (!tessary::platform::mainQueue().runUntil(
      [&post] { return post.ended() || post.mustStop(); }, std::chrono::milliseconds(100)))
    progress.update();
  progress.finish();
  if (!post.ended())
    endStoppedPost(env, post, decision);
  tessary::platform::NotificationCenter::defaultCenter().post(
      tessary::platform::kApplicationWillTerminateNotification);
  if (decision.sheet)
    decision.sheet->close();
}

// How the post ended: the standard error lines, the package's path on standard output, the
// notification, and the exit status.
int reportAndNotify(tessary::platform::Env& env, const RunVoice& voice, const Post& post,
                    const SharedCounts& counts) {
  const PostObservations observed{
      .cancelled = post.cancelled(),
      .outcome = post.outcome(),
      .temporaryDirectory = env.temporaryDirectory(),
      .applicationFolders = applicationFolders(env),
  };
  const PostReport report = reportPost(observed);
  env.writeToStandardError(report.standardError);
  env.writeToStandardOutput(report.standardOutput);
  if (!observed.cancelled && voice.notifying()) {
    notify::notifyOutcome(env, notificationOutcome(observed, report, counts),
                          notifierSettings(observed.outcome ? &*observed.outcome : nullptr));
  }
  return report.status;
}

int run(int argc, char** argv, const std::optional<std::string>& inheritedToken) {
  bindMessageCatalogue();
  tessary::platform::Env& env = tessary::platform::Env::Default();
  applyBundleAndSettings(env, argc, argv);

  ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* arguments = std::get_if<ShareArguments>(&parsed);
      arguments && arguments->desktopActions != DesktopActionsRequest::none) {
    return desktopActions(env, arguments->desktopActions);
  }
  // Moved out rather than copied: the arguments hold a string for each of the files shared.
  ShareArguments options = std::holds_alternative<ShareArguments>(parsed)
                               ? std::move(std::get<ShareArguments>(parsed))
                               : ShareArguments{};
  RequestOrEnd request = buildRequest(env, parsed, options);
  // The request holds what the post needs of the attachments; their arguments, a string for each
  // file, would otherwise stay until the end of the run. So would the pages of the command line's
  // parse, which took a few times their size for a moment.
  std::size_t files = 0;
  for (const ItemArguments& item : options.items)
    files += item.attachments.size() + item.descriptors.size();
  options.items = std::vector<ItemArguments>();
  tessary::platform::returnFreedPages(files);
  RunVoice voice(env, options.notify);
  if (const auto* early = std::get_if<EarlyExit>(&request)) {
    env.writeToStandardOutput(early->standardOutput);
    voice.errors().write(early->standardError);
    return voice.refused(early->status);
  }
  if (const auto* refusal = std::get_if<RequestRefusal>(&request)) {
    voice.errors().say(refusal->message);
    return voice.refused(refusal->status);
  }
  ShareRequest& share = std::get<ShareRequest>(request);

  SheetDecision decision = chooseComposeSheet(env, share, options.sheet);
  if (!decision.refusal.empty()) {
    voice.errors().say(decision.refusal);
    return voice.refused(kExitUsage);
  }
  // A post that carries no file and no note would hand over an empty package, and a caller that
  // trusts status 0 may well delete what it meant to share.
  if (!share.anyFile && !decision.sheet && share.note.value_or("").empty())
    return voice.nothingToShare(share.previews);

  Post post(env, share, inheritedToken);
  const SharedCounts counts = sharedCounts(share.previews);
  const std::uint64_t total = bytesToStore(share.previews);
  if (const auto status = composeAndStart(voice, post, share, decision, options.sheet))
    return *status;
  waitForThePost(env, post, decision, total, voice.terminalError(), options.progressFd);
  return reportAndNotify(env, voice, post, counts);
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

// The activation token a launcher (or the share service) started us with, taken out of our
// environment while there is one thread: it is meant for the window of the application a post
// opens, and no other program of ours (the sheet, a notification server started on demand) may
// spend it first.
std::optional<std::string> takeActivationToken() {
  std::optional<std::string> token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (!token && value != nullptr && *value != '\0')
      token = value;
    ::unsetenv(name);
  }
  return token;
}

// Out of memory, on whatever thread: say so and end, rather than abort on an uncaught
// std::bad_alloc with a message that names no cause. Writes without allocating.
void outOfMemory() {
  // Untranslated: a lookup in the catalogue may itself need memory.
  constexpr char kMessage[] = "tessary-share: out of memory; the post was not completed\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitNotHandedOver);
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  std::set_new_handler(outOfMemory);
  try {
    const std::optional<std::string> token = takeActivationToken();
    return run(argc, argv, token);
  } catch (const std::exception& error) {
    // Threads and descriptors that cannot be had end up here.
    tessary::platform::Env::Default().writeToStandardError(
        "tessary-share: " +
        desktop::substitute(_("the post was not completed: {error}"), "{error}", error.what()) +
        "\n");
    return kExitNotHandedOver;
  }
}
