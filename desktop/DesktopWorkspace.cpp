#include "desktop/DesktopWorkspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "desktop/DesktopEntry.h"
#include "desktop/FlatpakSandbox.h"
#include "platform/Dispatch.h"
#include "platform/Spawn.h"

namespace tessary::desktop {

using platform::Env;
using platform::Error;
using platform::Expected;
using platform::globalQueue;
using platform::OpenConfiguration;
using platform::Path;
using platform::reapChildren;
using platform::RunningApplication;
using platform::spawnDetached;
using platform::URL;

namespace {

std::string inQuotes(const std::string& path) {
  return "\"" + path + "\"";
}

Error outOfMemory(const std::string& context) {
  return Error::posix(ENOMEM, context);
}

// How long the launching worker, its completion called, waits for its programs to exit before
// each gets a thread of its own. A host that exits right after the launch, as tessary-share does,
// is gone before then and never starts those threads.
constexpr std::chrono::milliseconds kReapPatience{100};

// The folders a program name is looked for in, as execvp(3) looks.
std::string searchPath(Env& env) {
  return env.environmentVariable("PATH").value_or("/bin:/usr/bin");
}

// The locale of messages, for the Name that %c gives.
std::string messagesLocale(Env& env) {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env.environmentVariable(variable); value && !value->empty())
      return *value;
  }
  return "C";
}

// Why the desktop would not launch `entry`, none when it would: it must be an application, and
// the programs of its TryExec and of its Exec line must exist. A failed search is an error.
Expected<std::optional<std::string>> whyNotLaunchable(const DesktopEntry& entry,
                                                      const std::string& folders) {
  using Reason = std::optional<std::string>;
  if (!entry.isApplication())
    return Reason("it is not an application");
  const auto exists = [&](std::string_view program) -> Expected<bool> {
    auto found = findProgram(program, folders);
    if (!found)
      return found.error();
    return found->has_value();
  };
  if (auto tryExec = entry.string("TryExec"); tryExec && !tryExec->empty()) {
    auto found = exists(*tryExec);
    if (!found)
      return found.error();
    if (!*found)
      return Reason("its TryExec program " + inQuotes(*tryExec) + " is missing");
  }
  // An entry without an Exec line is still an application to the desktop; it only cannot be
  // launched by us, which the launch reports.
  if (auto exec = entry.string("Exec"); exec && !exec->empty()) {
    auto words = splitCommandLine(*exec);
    if (!words)
      return Reason(words.error().message);
    auto found = exists(words->front());
    if (!found)
      return found.error();
    if (!*found)
      return Reason("its program " + inQuotes(words->front()) + " is missing");
  }
  return Reason();
}

// Whether something is at `path` with the file type `type`; an error when the answer cannot be
// had (a folder we may not search, no memory for the kernel), rather than "no".
Expected<bool> hasType(const Path& path, mode_t type) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0)
    return (status.st_mode & S_IFMT) == type;
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)
    return false;
  return Error::posix(errno, "looking for " + inQuotes(path.string()));
}

// The file of desktop file ID `id` below `folder`: folder/id, else, for a "-" in `id`, the file of
// the rest of the ID in the subfolder named by the part before it ("a-b-c.desktop" may be
// a/b-c.desktop, a/b/c.desktop or a-b/c.desktop). A folder's own file comes before its
// subfolders', and shorter subfolder names first.
Expected<std::optional<Path>> desktopFileIn(const Path& folder, std::string_view id) {
  using Found = std::optional<Path>;
  Path file = folder / id;
  auto isFile = hasType(file, S_IFREG);
  if (!isFile)
    return isFile.error();
  if (*isFile)
    return Found(std::move(file));
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos;
       dash = id.find('-', dash + 1)) {
    const std::string_view name = id.substr(0, dash);
    if (name.empty() || name == "." || name == "..")
      continue;
    const Path subfolder = folder / name;
    auto isFolder = hasType(subfolder, S_IFDIR);
    if (!isFolder)
      return isFolder.error();
    if (!*isFolder)
      continue;
    auto found = desktopFileIn(subfolder, id.substr(dash + 1));
    if (!found || found->has_value())
      return found;
  }
  return Found();
}

Expected<std::optional<URL>> lookUp(Env& env, const std::string& bundleIdentifier) {
  using Found = std::optional<URL>;
  // A desktop file ID names a file below an applications folder, never one elsewhere.
  if (bundleIdentifier.empty() ||
      bundleIdentifier.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Found();
  const std::string desktopFileId = bundleIdentifier + ".desktop";
  const std::string folders = searchPath(env);
  // Without a usable home there is no user's folder: an empty path would search the current
  // directory instead.
  std::vector<Path> dataFolders;
  if (Path dataHome = xdgDataHome(env); !dataHome.empty())
    dataFolders.push_back(std::move(dataHome));
  for (Path& folder : xdgDataDirs(env))
    dataFolders.push_back(std::move(folder));
  for (const Path& dataFolder : dataFolders) {
    auto file = desktopFileIn(dataFolder / "applications", desktopFileId);
    if (!file)
      return file.error();
    if (!file->has_value())
      continue;
    auto text = env.readFile(**file);
    if (!text) {
      // Gone since it was seen: as if it had never been there.
      if (text.error().isPosix(ENOENT))
        continue;
      return text.error();
    }
    auto entry = DesktopEntry::parse(*text);
    if (!entry)
      continue;
    // A hidden entry means the ID is deleted, for this folder and every later one, whatever else
    // it holds: the usual one is "[Desktop Entry]" and "Hidden=true" alone.
    if (entry->isHidden())
      return Found();
    auto reason = whyNotLaunchable(*entry, folders);
    if (!reason)
      return reason.error();
    if (reason->has_value())
      continue;
    return Found(URL::fileURL(**file));
  }
  return Found();
}

struct Delivery : SandboxDelivery {
  bool sandboxed = false;
};

// How the application of `entry` gets `urls`: as they are for a plain application, the way into
// its sandbox for a Flatpak.
Expected<Delivery> deliverFor(Env& env, const DesktopEntry& entry, const Path& entryPath,
                              const std::vector<URL>& urls) {
  Delivery delivery;
  auto found = flatpakSandboxOf(entry, entryPath);
  if (!found)
    return found.error();
  const std::optional<FlatpakSandbox>& sandbox = *found;
  if (!sandbox) {
    delivery.urls = urls;
    delivery.how = "a plain application, given the paths as they are";
    return delivery;
  }
  // `flatpak run` of an application that is not installed starts, and then fails on its own,
  // where no one hears of it: nothing is handed over then, and nothing moves.
  if (auto why = whyNotInstalled(env, sandbox->run)) {
    std::string shared;
    for (const URL& url : urls)
      shared += (shared.empty() ? "" : ", ") +
                inQuotes(url.isFileURL() ? url.path().string() : url.absoluteString());
    return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                 (shared.empty() ? std::string("nothing") : shared) + " is not handed over: " +
                     "the desktop entry " + inQuotes(entryPath.string()) + " runs " + *why};
  }
  auto reached = deliverIntoSandbox(env, *sandbox, urls);
  if (!reached)
    return reached.error();
  static_cast<SandboxDelivery&>(delivery) = std::move(reached).value();
  delivery.sandboxed = true;
  delivery.how = "the Flatpak " + sandbox->applicationId + " (" +
                 (sandbox->sign == FlatpakSandbox::Sign::exportsFolder
                      ? "its entry is in a Flatpak installation's exports"
                  : sandbox->sign == FlatpakSandbox::Sign::fileForwarding
                      ? "its Exec line forwards files with flatpak run"
                      : "its Exec line runs flatpak run") +
                 "): " + delivery.how;
  return delivery;
}

struct LaunchResult {
  std::optional<RunningApplication> application;
  std::optional<Error> error;
  std::vector<pid_t> started;  // ours to reap
  // How the URLs reach the application; what it moved goes back when the launch fails.
  std::optional<Delivery> delivery;
};

// Fills `result` as it goes, so that the programs it started stay known to the caller, to be
// reaped, even when a later step throws.
void launch(Env& env, const std::vector<URL>& urls, const URL& application,
            const platform::EnvironmentChanges& environment, LaunchResult& result) {
  if (!application.isFileURL()) {
    result.error =
        Error::posix(EINVAL, "the application " + inQuotes(application.absoluteString()) +
                                 " is not a desktop entry file");
    return;
  }
  const Path& path = application.path();
  auto text = env.readFile(path);
  if (!text) {
    result.error = text.error();
    return;
  }
  auto entry = DesktopEntry::parse(*text);
  if (!entry) {
    result.error = entry.error();
    result.error->message = inQuotes(path.string()) + " is " + result.error->message;
    return;
  }
  const std::string folders = searchPath(env);
  auto reason = whyNotLaunchable(*entry, folders);
  if (!reason) {
    result.error = reason.error();
    return;
  }
  if (reason->has_value()) {
    result.error =
        Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
              "the desktop entry " + inQuotes(path.string()) + " cannot be launched: " + **reason};
    return;
  }
  // A sandboxed application gets the URLs where it can reach them (desktop/FlatpakSandbox.h).
  auto delivery = deliverFor(env, *entry, path, urls);
  if (!delivery) {
    result.error = delivery.error();
    return;
  }
  result.delivery = *delivery;
  auto commands = commandLinesFor(*entry, path, delivery->urls, messagesLocale(env));
  if (!commands) {
    result.error = commands.error();
    return;
  }
  const std::optional<std::string> workingDirectory = entry->string("Path");
  result.started.reserve(commands->size());
  for (const std::vector<std::string>& command : *commands) {
    auto program = findProgram(command.front(), folders);
    if (!program) {
      result.error = program.error();
      return;
    }
    if (!program->has_value()) {
      result.error = Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                           "the program " + inQuotes(command.front()) + " of " +
                               inQuotes(path.string()) + " is missing"};
      return;
    }
    auto pid = spawnDetached(
        **program, delivery->sandboxed ? withoutFileForwarding(command) : command,
        workingDirectory ? std::optional<Path>(*workingDirectory) : std::nullopt, environment);
    if (!pid) {
      // A launch that started some programs of an entry that takes one file at a time and then
      // failed is a failed launch: the main application did not get every file.
      result.error = pid.error();
      return;
    }
    result.started.push_back(*pid);
  }
  result.application = RunningApplication{.processIdentifier = result.started.front(),
                                          .delivery = delivery->how,
                                          .moved = delivery->moved};
}

}  // namespace

Expected<std::optional<URL>> DesktopWorkspace::urlForApplication(
    const std::string& bundleIdentifier) {
  try {
    return lookUp(env_, bundleIdentifier);
  } catch (const std::bad_alloc&) {
    return outOfMemory("looking up the application " + inQuotes(bundleIdentifier));
  }
}

void DesktopWorkspace::setActivationToken(std::optional<std::string> token) {
  platform::MutexLock lock(mutex_);
  activationToken_ = std::move(token);
}

void DesktopWorkspace::open(const std::vector<URL>& urls, const URL& application,
                            const OpenConfiguration&, OpenCompletion completion) {
  platform::EnvironmentChanges environment;
  {
    platform::MutexLock lock(mutex_);
    environment = {{"DESKTOP_STARTUP_ID", activationToken_},
                   {"XDG_ACTIVATION_TOKEN", activationToken_}};
  }
  std::shared_ptr<OpenCompletion> shared;
  try {
    shared = std::make_shared<OpenCompletion>(std::move(completion));
  } catch (const std::bad_alloc&) {
    // The completion was not moved from: make_shared allocates before it constructs.
    completion(std::nullopt, outOfMemory("launching " + inQuotes(application.path().string())));
    return;
  }
  try {
    globalQueue().async([env = &env_, urls, application, environment, shared] {
      LaunchResult result;
      try {
        launch(*env, urls, application, environment, result);
      } catch (const std::bad_alloc&) {
        result.application.reset();
        result.error = outOfMemory("launching " + inQuotes(application.path().string()));
      }
      // A failed launch leaves the package where it was made.
      if (result.error && result.delivery)
        undoDelivery(*env, *result.delivery);
      (*shared)(result.application, std::move(result.error));
      reapChildren(result.started, kReapPatience);
    });
  } catch (const std::exception&) {
    // Not even a block could be queued: the caller still hears of it, if on this thread.
    (*shared)(std::nullopt, outOfMemory("launching " + inQuotes(application.path().string())));
  }
}

}  // namespace tessary::desktop
