#include "desktop/FlatpakSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "desktop/DocumentPortal.h"
#include "desktop/Notifications.h"

namespace tessary::desktop {

using platform::Env;
using platform::Error;
using platform::Expected;
using platform::Path;
using platform::URL;

namespace {

std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
}

// An application ID as Flatpak takes one, which is safe as a folder name too.
bool isApplicationId(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(id, [](const char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool isFlatpakProgram(std::string_view word) {
  return Path(word).filename() == "flatpak";
}

// Whether `entryPath` lies in the exports of a Flatpak installation: .../exports/share/applications
// (a file of a subfolder there is an ID with "-" in it).
bool isInFlatpakExports(const Path& entryPath) {
  for (Path folder = entryPath.parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    if (folder.filename() == "applications" && folder.parent_path().filename() == "share" &&
        folder.parent_path().parent_path().filename() == "exports")
      return true;
  }
  return false;
}

// The options of flatpak itself that may come before "run" and change nothing of what it runs.
constexpr std::string_view kGlobalFlags[] = {"--verbose", "--ostree-verbose"};

// The options of `flatpak run` (1.14) that take no value, less those that print something and
// run nothing.
constexpr std::string_view kRunFlags[] = {
    "--user",
    "--system",
    "--devel",
    "--log-session-bus",
    "--log-system-bus",
    "--log-a11y-bus",
    "--no-a11y-bus",
    "--a11y-bus",
    "--no-session-bus",
    "--session-bus",
    "--no-documents-portal",
    "--file-forwarding",
    "--sandbox",
    "--die-with-parent",
    "--parent-expose-pids",
    "--parent-share-pids",
    "--verbose",
    "--ostree-verbose",
};

// The options of `flatpak run` (1.14) that take a value.
constexpr std::string_view kRunValueOptions[] = {
    "--installation",     "--arch",
    "--command",          "--cwd",
    "--branch",           "--runtime",
    "--runtime-version",  "--commit",
    "--runtime-commit",   "--parent-pid",
    "--instance-id-fd",   "--app-path",
    "--app-fd",           "--usr-path",
    "--usr-fd",           "--bind-fd",
    "--ro-bind-fd",       "--share",
    "--unshare",          "--socket",
    "--nosocket",         "--device",
    "--nodevice",         "--allow",
    "--disallow",         "--filesystem",
    "--nofilesystem",     "--env",
    "--env-fd",           "--unset-env",
    "--own-name",         "--talk-name",
    "--no-talk-name",     "--system-own-name",
    "--system-talk-name", "--system-no-talk-name",
    "--add-policy",       "--remove-policy",
    "--persist",
};

// The short options that take no value ("-u", "-d", "-p", "-v"), which may be grouped: "-vv".
bool isShortFlags(std::string_view word, std::string_view letters) {
  return word.size() > 1 && word.front() == '-' && word[1] != '-' &&
         word.substr(1).find_first_not_of(letters) == std::string_view::npos;
}

bool isOneOf(std::string_view word, std::span<const std::string_view> names) {
  return std::ranges::find(names, word) != names.end();
}

FlatpakRun unknown(std::string why) {
  return FlatpakRun{.applicationId = std::nullopt, .whyUnknown = std::move(why)};
}

bool isForwardingMarker(const std::string& word) {
  return word == "@@" || word == "@@u";
}

// Copies the tree at `from` to `to`, which must not exist: folders and regular files only.
std::optional<Error> copyTree(Env& env, const Path& from, const Path& to) {
  if (auto error = env.createDirectory(to, false))
    return error;
  std::error_code code;
  for (std::filesystem::directory_iterator entry(from, code), end; !code && entry != end;
       entry.increment(code)) {
    const Path target = to / entry->path().filename();
    const auto type = entry->symlink_status(code).type();
    if (code)
      break;
    std::optional<Error> error;
    if (type == std::filesystem::file_type::directory)
      error = copyTree(env, entry->path(), target);
    else if (type == std::filesystem::file_type::regular)
      error = env.copyFile(entry->path(), target);
    else
      error = Error::posix(EINVAL, inQuotes(entry->path().string()) +
                                       " is neither a file nor a folder, and is not copied");
    if (error)
      return error;
  }
  if (code)
    return Error::posix(code.value(), "cannot read the folder " + inQuotes(from.string()));
  return std::nullopt;
}

// Why the sandbox would not see the tree at `folder` as it is here, none when it would: a link
// there shows in the sandbox as a link, to a path of the sandbox's own (a file the user never
// shared, where the application may read the home folder; nothing, elsewhere), and a FIFO or a
// device is no document. Only folders and regular files are handed over.
std::optional<std::string> whyNotOnlyFilesAndFolders(const Path& folder) {
  std::error_code code;
  for (std::filesystem::recursive_directory_iterator entry(folder, code), end;
       !code && entry != end; entry.increment(code)) {
    const auto type = entry->symlink_status(code).type();
    if (code)
      break;
    if (type != std::filesystem::file_type::directory &&
        type != std::filesystem::file_type::regular)
      return "it holds " + inQuotes(entry->path().string()) + ", which is " +
             (type == std::filesystem::file_type::symlink ? "a symbolic link"
                                                          : "neither a file nor a folder");
  }
  if (code)
    return "it cannot be read: " + code.message();
  return std::nullopt;
}

// Moves the folder `from` to `to`: a rename on the same file system, else a copy of the whole
// tree and then the removal of `from`. A copy that fails is removed, and `from` stays.
std::optional<Error> moveFolder(Env& env, const Path& from, const Path& to) {
  auto renamed = env.moveItem(from, to);
  if (!renamed)
    return std::nullopt;
  if (!renamed->isPosix(EXDEV))
    return renamed;
  if (auto copyError = copyTree(env, from, to)) {
    if (env.fileType(to, false) != Env::FileType::none)
      (void)env.removeItem(to);
    return copyError;
  }
  // The copy is whole; what stays of the original would only take room.
  (void)env.removeItem(from);
  return std::nullopt;
}

struct ApplicationFolder {
  Path here;    // $XDG_RUNTIME_DIR/app/<ID>, links resolved
  Path inside;  // as the sandbox sees it
};

Expected<ApplicationFolder> applicationFolder(Env& env, const std::string& applicationId) {
  const std::optional<std::string> runtime = env.environmentVariable("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/')
    return Error::posix(ENOENT, "XDG_RUNTIME_DIR names no folder");
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(runtime->c_str(), nullptr),
                                                   &std::free);
  if (!real)
    return Error::posix(errno, "cannot resolve XDG_RUNTIME_DIR " + inQuotes(*runtime));
  const Path runtimeDirectory(real.get());
  Path here = runtimeDirectory / "app" / applicationId;
  // Flatpak makes it, 0700, when the application first runs; before then it is ours to make.
  if (auto error = env.createPrivateDirectory(here))
    return *error;
  Path inside = sandboxPathOf(here, runtimeDirectory, ::getuid());
  return ApplicationFolder{std::move(here), std::move(inside)};
}

}  // namespace

std::optional<FlatpakRun> flatpakRunOf(const std::vector<std::string>& command) {
  if (command.empty() || !isFlatpakProgram(command.front()))
    return std::nullopt;
  auto word = std::next(command.begin());
  for (; word != command.end() && *word != "run"; ++word) {
    if (!isOneOf(*word, kGlobalFlags) && !isOneOf(*word, kRunFlags) && !isShortFlags(*word, "v"))
      return unknown("it runs flatpak " + inQuotes(*word) + ", not flatpak run");
  }
  if (word == command.end())
    return unknown("it runs flatpak without \"run\"");
  for (++word; word != command.end(); ++word) {
    const std::string_view option(*word);
    if (option == "--") {
      ++word;
      break;
    }
    if (option.empty() || option.front() != '-')
      break;
    const std::string_view name = option.substr(0, option.find('='));
    if (isOneOf(name, kRunValueOptions)) {
      if (name.size() == option.size())
        return unknown("its option " + inQuotes(*word) +
                       " of flatpak run has no value after \"=\", and flatpak would take the "
                       "next word as the application");
      continue;
    }
    if (isOneOf(name, kRunFlags) || isShortFlags(option, "udpv"))
      continue;
    return unknown("flatpak run does not take its option " + inQuotes(*word));
  }
  if (word == command.end())
    return unknown("its flatpak run names no application");
  // A ref such as "ID//branch" or "ID/arch/branch" runs the application ID.
  const std::string id = word->substr(0, word->find('/'));
  if (!isApplicationId(id))
    return unknown("its flatpak run starts " + inQuotes(*word) + ", which is no application ID");
  return FlatpakRun{.applicationId = id, .whyUnknown = {}};
}

Expected<std::optional<FlatpakSandbox>> flatpakSandboxOf(const DesktopEntry& entry,
                                                         const Path& entryPath) {
  using Found = std::optional<FlatpakSandbox>;
  std::vector<std::string> words;
  if (auto exec = entry.string("Exec")) {
    if (auto split = splitCommandLine(*exec))
      words = std::move(split).value();
  }
  const std::optional<FlatpakRun> run = flatpakRunOf(words);
  const bool exported = isInFlatpakExports(entryPath);
  if (!run && !exported)
    return Found();
  const auto refuse = [&](const std::string& why) {
    return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                 "the desktop entry " + inQuotes(entryPath.string()) +
                     " starts a Flatpak whose application is not certain: " + why +
                     "; no sandbox is given the package"};
  };
  if (!run)
    return refuse(
        "it lies in a Flatpak installation's exports, and its Exec line does not run "
        "flatpak");
  if (!run->applicationId)
    return refuse("its Exec line is flatpak's, and " + run->whyUnknown);
  const std::optional<std::string> declared = entry.string("X-Flatpak");
  if (declared && *declared != *run->applicationId)
    return refuse("its X-Flatpak key names " + inQuotes(*declared) + ", and its Exec line runs " +
                  inQuotes(*run->applicationId));
  const bool forwards = std::find(words.begin(), words.end(), "--file-forwarding") != words.end();
  return Found(FlatpakSandbox{.applicationId = *run->applicationId,
                              .sign = exported   ? FlatpakSandbox::Sign::exportsFolder
                                      : forwards ? FlatpakSandbox::Sign::fileForwarding
                                                 : FlatpakSandbox::Sign::flatpakRun});
}

std::vector<std::string> withoutFileForwarding(std::vector<std::string> command) {
  if (command.empty() || !isFlatpakProgram(command.front()))
    return command;
  std::vector<std::string> kept;
  kept.reserve(command.size());
  bool beforeApplication = true;
  for (std::size_t i = 0; i < command.size(); ++i) {
    std::string& word = command[i];
    // The option belongs to `flatpak run`, before the application's ID; after it, a word of that
    // name is the application's own.
    if (beforeApplication && word == "--file-forwarding")
      continue;
    if (isForwardingMarker(word))
      continue;
    if (i > 0 && beforeApplication && !word.empty() && word.front() != '-' && word != "run")
      beforeApplication = false;
    kept.push_back(std::move(word));
  }
  return kept;
}

Path sandboxPathOf(const Path& path, const Path& runtimeDirectory, unsigned uid) {
  const Path inside = Path("/run/user") / std::to_string(uid);
  if (runtimeDirectory.empty())
    return path;
  auto [end, at] =
      std::mismatch(runtimeDirectory.begin(), runtimeDirectory.end(), path.begin(), path.end());
  // A trailing "/" of the runtime folder is an empty last part.
  if (end != runtimeDirectory.end() && !(std::next(end) == runtimeDirectory.end() && end->empty()))
    return path;
  Path result = inside;
  for (; at != path.end(); ++at)
    result /= *at;
  return result;
}

Expected<SandboxDelivery> deliverIntoSandbox(Env& env, const FlatpakSandbox& sandbox,
                                             const std::vector<URL>& urls,
                                             const SandboxDeliverySettings& settings) {
  SandboxDelivery delivery;
  const std::optional<std::string> bus =
      sessionBusAddress(env.environmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                        env.environmentVariable("XDG_RUNTIME_DIR"));
  std::optional<std::string> resolvedRuntime;
  if (auto runtime = env.environmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    if (char* real = ::realpath(runtime->c_str(), nullptr)) {
      resolvedRuntime = real;
      std::free(real);
    }
  }
  // What moved so far goes back should a later URL fail.
  const auto undo = [&] { undoDelivery(env, delivery); };
  for (const URL& url : urls) {
    if (!url.isFileURL()) {
      delivery.urls.push_back(url);
      continue;
    }
    const Path& path = url.path();
    const bool isFolder = env.fileType(path, true) == Env::FileType::directory;
    if (isFolder) {
      if (auto why = whyNotOnlyFilesAndFolders(path)) {
        undo();
        return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                     inQuotes(path.string()) + " is not handed to the sandbox of " +
                         sandbox.applicationId + ": " + *why};
      }
    }
    std::string portalReason;
    if (!isFolder) {
      portalReason = "only folders go through the document portal here";
    } else if (!bus) {
      portalReason = "there is no session bus";
    } else {
      auto exported = exportFolderThroughDocumentPortal(*bus, path, sandbox.applicationId,
                                                        settings.portalBound);
      if (exported) {
        const Path inside = sandboxPathOf(exported->path, resolvedRuntime.value_or(""), ::getuid());
        delivery.urls.push_back(URL::fileURL(inside));
        delivery.how = "exported through the document portal (version " +
                       std::to_string(exported->version) + ") as " + inQuotes(inside.string());
        continue;
      }
      portalReason = exported.error().message;
    }
    auto folder = applicationFolder(env, sandbox.applicationId);
    if (!folder) {
      undo();
      return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                   inQuotes(path.string()) + " cannot be made reachable in the sandbox of " +
                       sandbox.applicationId + ": " + portalReason +
                       "; and the application's folder: " + folder.error().message};
    }
    const Path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
    const Path target = folder->here / name;
    std::optional<Error> error =
        isFolder ? moveFolder(env, path, target) : env.copyFile(path, target);
    if (error) {
      undo();
      return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                   inQuotes(path.string()) + " cannot be made reachable in the sandbox of " +
                       sandbox.applicationId + ": " + portalReason + "; and " + error->message};
    }
    if (isFolder)
      delivery.moved.emplace_back(path, target);
    delivery.urls.push_back(URL::fileURL(folder->inside / name));
    delivery.how = std::string(isFolder ? "moved" : "copied") +
                   " into the application's own folder, as " +
                   inQuotes((folder->inside / name).string()) + " (" + portalReason + ")";
  }
  return delivery;
}

void undoDelivery(Env& env, const SandboxDelivery& delivery) {
  for (auto it = delivery.moved.rbegin(); it != delivery.moved.rend(); ++it)
    (void)moveFolder(env, it->second, it->first);
}

}  // namespace tessary::desktop
