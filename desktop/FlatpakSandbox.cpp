/*
 * Works out which Flatpak application a desktop entry starts, and makes shared files reachable in
 * its sandbox. flatpakSandboxOf splits the Exec line, has flatpakRunOf read it word by word, and
 * refuses when the application is in doubt. deliverIntoSandbox offers folders to the document
 * portal first; whatever does not go that way is put into the application's own runtime folder,
 * and sandboxPathOf translates paths to the sandbox's view. Moved folders are recorded in the
 * delivery so that undoDelivery can put them back. Separately, whyNotInstalled searches the
 * installations on disk for the application of a run.
 */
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
  // The ID becomes one folder name in the paths built below, so it must not climb out of its
  // parent: a leading dot and ".." are refused here, and "/" fails the character test.
  if (id.empty() || id.front() == '.' || id.find("..") != std::string_view::npos)
    return false;
  return std::ranges::all_of(id, [](const char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Compares the last component, so "/usr/bin/flatpak" counts as well as "flatpak", while
// "flatpak-spawn" does not.
bool isFlatpakProgram(std::string_view word) {
  return Path(word).filename() == "flatpak";
}

// Whether `entryPath` lies in the exports of a Flatpak installation: .../exports/share/applications
// (a file of a subfolder there is an ID with "-" in it).
bool isInFlatpakExports(const Path& entryPath) {
  // Works on names alone, climbing from the entry's folder. For
  // /var/lib/flatpak/exports/share/applications/kde/a.desktop, "kde" fails and its parent
  // "applications" matches. The root is its own parent, so the loop has to end once no relative
  // part is left.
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
  // With the letters "v", "-v" and "-vv" pass; a lone "-" and words that start with "--" do not.
  return word.size() > 1 && word.front() == '-' && word[1] != '-' &&
         word.substr(1).find_first_not_of(letters) == std::string_view::npos;
}

bool isOneOf(std::string_view word, std::span<const std::string_view> names) {
  return std::ranges::find(names, word) != names.end();
}

// Leaves applicationId unset, which is how callers tell a flatpak command that could not be read
// from one that could.
FlatpakRun unknown(std::string why) {
  FlatpakRun run;
  run.whyUnknown = std::move(why);
  return run;
}

bool isForwardingMarker(const std::string& word) {
  return word == "@@" || word == "@@u";
}

// Copies the tree at `from` to `to`, which must not exist: folders and regular files only.
std::optional<Error> copyTree(Env& env, const Path& from, const Path& to) {
  // The folder comes first, as its entries are copied into it. A failure further on leaves a
  // partial tree at `to`, which moveFolder clears away.
  if (auto error = env.createDirectory(to, false))
    return error;
  std::error_code code;
  for (std::filesystem::directory_iterator entry(from, code), end; !code && entry != end;
       entry.increment(code)) {
    const Path target = to / entry->path().filename();
    // The status is that of the entry itself, so a symbolic link lands in the refusing branch
    // below instead of having its target copied.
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
  // Errors from opening the folder, from stepping through it and from an entry's status all end up
  // here. Without this check a folder read halfway would pass for a whole copy, and moveFolder
  // would then remove the original.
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
  // The iterator does not descend into linked folders by default, so a link is met as an entry of
  // its own and a cycle of links cannot keep the walk going.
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
  // A tree that cannot be read to its end counts as unfit, since what was not seen might be a
  // link.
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
  // EXDEV is what a rename across file systems answers. It alone leads to the copy; after another
  // error a copy would only hide the real reason.
  if (!renamed->isPosix(EXDEV))
    return renamed;
  if (auto copyError = copyTree(env, from, to)) {
    // The copy may have failed before it created anything, and then there is nothing to remove.
    if (env.fileType(to, false) != Env::FileType::none)
      (void)env.removeItem(to);
    return copyError;
  }
  // The copy is whole; what stays of the original would only take room.
  (void)env.removeItem(from);
  return std::nullopt;
}

// One folder under two names: files are written through `here`, and the application is given
// `inside`.
struct ApplicationFolder {
  Path here;    // $XDG_RUNTIME_DIR/app/<ID>, links resolved
  Path inside;  // as the sandbox sees it
};

Expected<ApplicationFolder> applicationFolder(Env& env, const std::string& applicationId) {
  const std::optional<std::string> runtime = env.environmentVariable("XDG_RUNTIME_DIR");
  // A relative value is refused like a missing one, as it would make the folder depend on the
  // current directory.
  if (!runtime || runtime->empty() || runtime->front() != '/')
    return Error::posix(ENOENT, "XDG_RUNTIME_DIR names no folder");
  // realpath allocates the result with malloc, hence the deleter. `here` is built on the resolved
  // folder and compared with that same folder in sandboxPathOf, so the two are sure to share their
  // prefix.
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

// Whether something may be at `path`, links followed: yes unless the system answers that nothing
// is there.
bool mayExist(const Path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0)
    return true;
  // Another error, such as EACCES on a parent folder, leaves the question open and counts as yes,
  // so that whyNotInstalled does not report an application as missing merely because it could not
  // look.
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG;
}

// The names in the folder `folder`: none when it cannot be read, empty when it is not there.
std::optional<std::vector<std::string>> namesIn(const Path& folder) {
  std::vector<std::string> names;
  std::error_code code;
  for (std::filesystem::directory_iterator entry(folder, code), end; !code && entry != end;
       entry.increment(code))
    names.push_back(entry->path().filename().string());
  // A missing folder is a certain answer, the empty list. Another error is not, and
  // mayHoldApplication treats it as a possible find.
  if (code && code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory)
    return std::nullopt;
  return names;
}

// Whether `installation` may hold a deployment of the application that `run` asks for.
bool mayHoldApplication(const Path& installation, const FlatpakRun& run) {
  // The run must have its application ID. A deployment is sought at app/ID/ARCH/BRANCH/active, and
  // a part the run leaves open is filled with the names found on disk: with branch "stable" and no
  // arch, the folders x86_64 and aarch64 give two paths to try.
  const Path application = installation / "app" / *run.applicationId;
  std::vector<std::string> arches{run.arch};
  if (run.arch.empty()) {
    auto found = namesIn(application);
    if (!found)
      return true;
    arches = std::move(*found);
  }
  // Without an arch folder the list is empty, both loops are passed over and the answer is no.
  for (const std::string& arch : arches) {
    std::vector<std::string> branches{run.branch};
    if (run.branch.empty()) {
      auto found = namesIn(application / arch);
      if (!found)
        return true;
      branches = std::move(*found);
    }
    for (const std::string& branch : branches) {
      if (mayExist(application / arch / branch / "active"))
        return true;
    }
  }
  return false;
}

// Taking off "\r" lets files with CRLF line breaks read the same. For " a b " the first kept
// character is at 1 and the last at 3, which gives a length of 3; a blank text gives an empty
// view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The installations that the configuration file `text` defines: each [Installation "NAME"]
// group with a Path key that names an absolute folder.
void addInstallationsOf(std::string_view text, std::vector<FlatpakInstallation>& installations) {
  constexpr std::string_view kOpening = "[Installation \"", kClosing = "\"]";
  // The name of the installation group being read, unset before the first header and inside other
  // groups, so that their Path keys are passed over.
  std::optional<std::string> group;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a break gives npos, which the minimum turns into the end of the text;
    // `start` then lies past the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      group.reset();
      // The length test comes before the subtraction for a reason: [Installation "] has 16
      // characters and matches both the opening (15) and the closing (2), which share its one
      // quote, so the length of the name would wrap around. It also turns away an empty name.
      if (line.starts_with(kOpening) && line.ends_with(kClosing) &&
          line.size() > kOpening.size() + kClosing.size())
        group = std::string(
            line.substr(kOpening.size(), line.size() - kOpening.size() - kClosing.size()));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!group || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "Path")
      continue;
    const std::string_view path = trimmed(line.substr(equals + 1));
    if (path.starts_with('/'))
      installations.push_back({*group, Path(path)});
  }
}

// A variable that is set but empty counts as unset.
Path variableOr(Env& env, std::string_view name, const Path& fallback) {
  const std::optional<std::string> value = env.environmentVariable(name);
  return value && !value->empty() ? Path(*value) : fallback;
}

}  // namespace

// Gives none for a command that is not flatpak, a run with only whyUnknown set for a flatpak
// command it cannot read with certainty, and otherwise a run with its application ID. The words
// are read in order: flags up to "run", options after it, then the application. What follows the
// application is its own business and is not read.
std::optional<FlatpakRun> flatpakRunOf(const std::vector<std::string>& command) {
  if (command.empty() || !isFlatpakProgram(command.front()))
    return std::nullopt;
  FlatpakRun run;
  // Where it looks, and what it asks for: the options that choose the application's deployment.
  const auto note = [&run](std::string_view option) {
    // "--arch=x86_64" splits into "--arch" and "x86_64". In "--user" there is no "=", so
    // name.size() + 1 would be 7 in a word of 6; the minimum keeps substr in range and the value
    // is empty. A repeated --arch or --branch replaces the earlier one, while --installation adds
    // up.
    const std::string_view name = option.substr(0, option.find('='));
    const std::string value(option.substr(std::min(option.size(), name.size() + 1)));
    if (name == "--user")
      run.user = true;
    else if (name == "--system")
      run.system = true;
    else if (name == "--installation")
      run.installations.push_back(value);
    else if (name == "--arch")
      run.arch = value;
    else if (name == "--branch")
      run.branch = value;
  };
  auto word = std::next(command.begin());
  for (; word != command.end() && *word != "run"; ++word) {
    // Only flags without a value are accepted ahead of "run". Another word there could be a
    // different flatpak command, or an option whose value is the next word.
    if (!isOneOf(*word, kGlobalFlags) && !isOneOf(*word, kRunFlags) && !isShortFlags(*word, "v"))
      return unknown("it runs flatpak " + inQuotes(*word) + ", not flatpak run");
    note(*word);
  }
  if (word == command.end())
    return unknown("it runs flatpak without \"run\"");
  for (++word; word != command.end(); ++word) {
    const std::string_view option(*word);
    // After "--" the next word is the application, whatever it starts with.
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
      note(option);
      continue;
    }
    if (isOneOf(name, kRunFlags) || isShortFlags(option, "udpv")) {
      note(option);
      continue;
    }
    // An option in neither list might take the next word as its value, so reading on could mistake
    // that value for the application.
    return unknown("flatpak run does not take its option " + inQuotes(*word));
  }
  if (word == command.end())
    return unknown("its flatpak run names no application");
  // A ref such as "ID//branch" or "ID/arch/branch" runs the application ID; what it names
  // of the arch and the branch wins over the options.
  const std::string_view ref(*word);
  // "org.example.App/x86_64/stable" gives the ID, then the rest "x86_64/stable" with its slash at
  // 6, so arch "x86_64" and branch "stable". In "org.example.App//stable" the arch part is empty
  // and an earlier --arch stays in force; a ref that ends in "/" likewise leaves the branch alone.
  const std::size_t idEnd = ref.find('/');
  const std::string id(ref.substr(0, idEnd));
  if (!isApplicationId(id))
    return unknown("its flatpak run starts " + inQuotes(*word) + ", which is no application ID");
  if (idEnd != std::string_view::npos) {
    const std::string_view rest = ref.substr(idEnd + 1);
    const std::size_t archEnd = rest.find('/');
    if (const std::string_view arch = rest.substr(0, archEnd); !arch.empty())
      run.arch = arch;
    if (archEnd != std::string_view::npos && archEnd + 1 < rest.size())
      run.branch = rest.substr(archEnd + 1);
  }
  run.applicationId = id;
  return run;
}

// There are three outcomes: none when nothing points to Flatpak, a sandbox when the application is
// certain, and an error when the entry looks like a Flatpak's but its parts do not agree. Callers
// have to keep none and error apart, since an error means that the entry must not be handled as an
// ordinary program.
Expected<std::optional<FlatpakSandbox>> flatpakSandboxOf(const DesktopEntry& entry,
                                                         const Path& entryPath) {
  using Found = std::optional<FlatpakSandbox>;
  std::vector<std::string> words;
  if (auto exec = entry.string("Exec")) {
    // An Exec line that cannot be split leaves `words` empty, like an entry without one: inside
    // the exports that is refused below, elsewhere it gives none.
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
  // The key is optional, but when it is there it has to confirm the ID read from the Exec line.
  if (declared && *declared != *run->applicationId)
    return refuse("its X-Flatpak key names " + inQuotes(*declared) + ", and its Exec line runs " +
                  inQuotes(*run->applicationId));
  const bool forwards = std::find(words.begin(), words.end(), "--file-forwarding") != words.end();
  return Found(FlatpakSandbox{.applicationId = *run->applicationId,
                              .sign = exported   ? FlatpakSandbox::Sign::exportsFolder
                                      : forwards ? FlatpakSandbox::Sign::fileForwarding
                                                 : FlatpakSandbox::Sign::flatpakRun,
                              .run = *run});
}

// Drops the option and the "@@" markers that go with it: "flatpak run --file-forwarding
// org.example.App @@u URL @@" becomes "flatpak run org.example.App URL". Without the option the
// markers would reach the application as arguments. Commands of other programs come back
// unchanged.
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
    // The program's own name at 0 is passed over; the first later word that is neither an option
    // nor "run" is taken for the application. This counts on option values being joined by "=", as
    // flatpakRunOf demands.
    if (i > 0 && beforeApplication && !word.empty() && word.front() != '-' && word != "run")
      beforeApplication = false;
    kept.push_back(std::move(word));
  }
  return kept;
}

// With the runtime folder /tmp/rt and uid 1000, /tmp/rt/app/X becomes /run/user/1000/app/X. A path
// outside the runtime folder, or an empty runtime folder, gives the path back as it came.
Path sandboxPathOf(const Path& path, const Path& runtimeDirectory, unsigned uid) {
  const Path inside = Path("/run/user") / std::to_string(uid);
  if (runtimeDirectory.empty())
    return path;
  // Whole parts are compared, not characters, so /run/user/10 is no prefix of /run/user/1000. `at`
  // is left on the first part of `path` below the runtime folder.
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

// Gives one URL for each one passed in, in the same order, rewritten where the sandbox sees the
// file under another path. A folder the portal exports stays where it is; otherwise it is moved,
// and a file is copied. The first URL that cannot be delivered ends the whole delivery with an
// error.
Expected<SandboxDelivery> deliverIntoSandbox(Env& env, const FlatpakSandbox& sandbox,
                                             const std::vector<URL>& urls,
                                             const SandboxDeliverySettings& settings) {
  SandboxDelivery delivery;
  const std::optional<std::string> bus =
      sessionBusAddress(env.environmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                        env.environmentVariable("XDG_RUNTIME_DIR"));
  // Resolved so that it can match the start of the portal's path. When it cannot be had,
  // sandboxPathOf gets an empty folder and leaves that path as it is.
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
      // Checked ahead of both routes, so that a folder with a link in it is neither exported nor
      // moved.
      if (auto why = whyNotOnlyFilesAndFolders(path)) {
        undo();
        return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable,
                     inQuotes(path.string()) + " is not handed to the sandbox of " +
                         sandbox.applicationId + ": " + *why};
      }
    }
    // Kept past the failed attempt: it goes into the error if the second route fails too, and into
    // `how` if that one works.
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
    // A path such as /tmp/album/ has an empty last component, and its name is then that of the
    // parent path, "album". Without this the target would be the application's folder itself.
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
    // Recorded only after the move has succeeded, so that undoing never touches a folder that did
    // not get here.
    if (isFolder)
      delivery.moved.emplace_back(path, target);
    // The URL is built on the sandbox's name of the folder, not on `target`, which is the path on
    // this side.
    delivery.urls.push_back(URL::fileURL(folder->inside / name));
    delivery.how = std::string(isFolder ? "moved" : "copied") +
                   " into the application's own folder, as " +
                   inQuotes((folder->inside / name).string()) + " (" + portalReason + ")";
  }
  return delivery;
}

void undoDelivery(Env& env, const SandboxDelivery& delivery) {
  // The last move is undone first. Had /a/b been moved and then /a, then /a must be back before
  // /a/b has a place to return to. A failure is passed over so that the remaining folders still
  // get their turn.
  for (auto it = delivery.moved.rbegin(); it != delivery.moved.rend(); ++it)
    (void)moveFolder(env, it->second, it->first);
}

// The user's installation comes first if there is one, then the system's, then those from the
// configuration files. whyNotInstalled looks up the names "user" and "default", so they must stay
// the same in both places.
std::vector<FlatpakInstallation> flatpakInstallations(Env& env) {
  std::vector<FlatpakInstallation> installations;
  // Without a usable home there is no user's installation, rather than one in the current folder.
  const Path dataHome = platform::xdgDataHome(env);
  if (Path user =
          variableOr(env, "FLATPAK_USER_DIR", dataHome.empty() ? Path() : dataHome / "flatpak");
      !user.empty())
    installations.push_back({"user", std::move(user)});
  installations.push_back({"default", variableOr(env, "FLATPAK_SYSTEM_DIR", "/var/lib/flatpak")});
  const Path configured = variableOr(env, "FLATPAK_CONFIG_DIR", "/etc/flatpak") / "installations.d";
  std::vector<std::string> files = namesIn(configured).value_or(std::vector<std::string>{});
  // A directory lists its names in no set order; sorting keeps the result the same from call to
  // call.
  std::ranges::sort(files);
  for (const std::string& file : files) {
    if (!file.ends_with(".conf"))
      continue;
    if (auto text = env.readFile(configured / file))
      addInstallationsOf(*text, installations);
  }
  return installations;
}

// Gives none when the application may be installed and also when the run names none, so none is no
// proof that it is there. A reason comes back only when each place searched answered clearly that
// it holds no such deployment.
std::optional<std::string> whyNotInstalled(Env& env, const FlatpakRun& run) {
  if (!run.applicationId)
    return std::nullopt;
  const std::vector<FlatpakInstallation> all = flatpakInstallations(env);
  // These pointers refer to elements of `all`, which therefore must not change while they are in
  // use.
  std::vector<const FlatpakInstallation*> searched;
  std::vector<std::string> undefined;
  // An installation chosen twice, as with "--user --installation=user", is searched once. A name
  // nobody defines is kept for the message.
  const auto take = [&](std::string_view name) {
    const auto found =
        std::ranges::find_if(all, [&](const FlatpakInstallation& i) { return i.name == name; });
    if (found == all.end())
      undefined.emplace_back(name);
    else if (std::ranges::find(searched, &*found) == searched.end())
      searched.push_back(&*found);
  };
  if (run.user)
    take("user");
  if (run.system)
    take("default");
  for (const std::string& name : run.installations)
    take(name);
  // A run that chooses no installation is looked for in all of them.
  if (!run.user && !run.system && run.installations.empty()) {
    for (const FlatpakInstallation& installation : all)
      searched.push_back(&installation);
  }
  for (const FlatpakInstallation* installation : searched) {
    if (mayHoldApplication(installation->path, run))
      return std::nullopt;
  }
  // With arch "x86_64" and branch "stable" the text starts: the Flatpak ID (arch x86_64, branch
  // stable) is not installed. The comma appears only when both are set.
  std::string why = "the Flatpak " + *run.applicationId;
  if (!run.arch.empty() || !run.branch.empty())
    why += " (" + (run.arch.empty() ? std::string() : "arch " + run.arch) +
           (!run.arch.empty() && !run.branch.empty() ? ", " : "") +
           (run.branch.empty() ? std::string() : "branch " + run.branch) + ")";
  why += " is not installed";
  std::string places;
  for (const FlatpakInstallation* installation : searched)
    places += (places.empty() ? "" : ", ") + inQuotes(installation->path.string());
  // No place was searched when the run chose only undefined names; the message then goes straight
  // on to those.
  if (!places.empty())
    why += " in " + places;
  for (const std::string& name : undefined)
    why += "; no installation is named " + inQuotes(name);
  return why;
}

}  // namespace tessary::desktop
