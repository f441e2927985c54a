#include "host/DesktopActions.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "host/Attachments.h"
#include "host/DesktopActionFiles.h"
#include "platform/Uuid.h"

namespace tessary::host {
namespace {

namespace fs = std::filesystem;
using Syntax = DesktopActionFile::Syntax;

// The command word of the embedded entries, which run tessary-share from PATH.
constexpr std::string_view kCommand = "tessary-share";

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// An Exec value is a string of a key file, whose own escapes come on top of the quoting the
// file manager undoes when it splits the command line.
std::string keyFileEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::string desktopExecQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

platform::Error unusable(const fs::path& program, std::string_view why) {
  return platform::Error{std::string(platform::kCocoaErrorDomain), 0,
                         "cannot install the file-manager entries for \"" + program.string() +
                             "\": " + std::string(why)};
}

// A value of a key file's string list: its own escapes for a backslash and the separator.
std::string keyFileListItem(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ';')
      out += '\\';
    out += c;
  }
  return out;
}

// `templateText` with the command word of its command lines set to `program`, and, when
// `withDependencies`, a Nemo action's Dependencies too.
platform::Expected<std::string> withProgram(std::string_view templateText, Syntax syntax,
                                            const fs::path& program, std::string_view name,
                                            bool withDependencies) {
  const std::string& path = program.native();
  if (path.find_first_of("\n\r") != std::string::npos)
    return unusable(program, "its path holds a line break");
  if (syntax != Syntax::shellScript && path.find('%') != std::string::npos)
    return unusable(program, "its path holds a \"%\"");
  std::string lineStart;
  std::string command;
  switch (syntax) {
    case Syntax::shellScript:
      lineStart = "\nexec ";
      command = shellQuoted(path);
      break;
    case Syntax::desktopEntry:
      lineStart = "\nExec=";
      command = keyFileEscaped(desktopExecQuoted(path));
      break;
    case Syntax::nemoAction:
      lineStart = "\nExec=";
      command = keyFileEscaped(shellQuoted(path));
      break;
  }

  std::string text(templateText);
  const auto replaceAll = [&text](const std::string& needle, std::size_t skip, std::size_t length,
                                  const std::string& with) {
    std::size_t replaced = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + skip + with.size())) {
      text.replace(at + skip, length, with);
      ++replaced;
    }
    return replaced;
  };
  // The entries are the project's own; one without its command line is a fault of the build.
  if (replaceAll(lineStart + std::string(kCommand) + " ", lineStart.size(), kCommand.size(),
                 command) == 0)
    return unusable(program, std::string(name) + " has no command line to set");
  if (withDependencies && syntax == Syntax::nemoAction) {
    const std::string key = "\nDependencies=";
    replaceAll(key + std::string(kCommand) + ";", key.size(), kCommand.size(),
               keyFileListItem(path));
  }
  return text;
}

// Undoes keyFileEscaped(): none when `text` holds an escape it does not make.
std::optional<std::string> keyFileUnescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size() || text[i + 1] != '\\')
        return std::nullopt;
      ++i;
    }
    out += text[i];
  }
  return out;
}

// The word at the start of `line` as shellQuoted() or desktopExecQuoted() wrote it, unquoted;
// none when it is not such a word followed by a space.
std::optional<std::string> quotedWord(std::string_view line, bool doubleQuoted) {
  std::string word;
  std::size_t i = 0;
  if (doubleQuoted) {
    if (line.empty() || line[0] != '"')
      return std::nullopt;
    for (i = 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && ++i == line.size())
        return std::nullopt;
      word += line[i];
    }
    ++i;
  } else {
    while (true) {
      if (i == line.size() || line[i] != '\'')
        return std::nullopt;
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
      if (line.substr(i, 3) != "\\''")
        break;
      word += '\'';
      i += 2;
    }
  }
  if (i >= line.size() || line[i] != ' ')
    return std::nullopt;
  return word;
}

// The program the first command line of `content` runs, read back as withProgram() wrote it.
std::optional<std::string> programOf(std::string_view content, Syntax syntax) {
  const std::string_view lineStart = syntax == Syntax::shellScript ? "\nexec " : "\nExec=";
  const std::size_t at = content.find(lineStart);
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view line = content.substr(at + lineStart.size());
  line = line.substr(0, line.find('\n'));
  if (syntax == Syntax::shellScript)
    return quotedWord(line, false);
  const auto unescaped = keyFileUnescaped(line);
  if (!unescaped)
    return std::nullopt;
  return quotedWord(*unescaped, syntax == Syntax::desktopEntry);
}

// What is at an entry's place.
struct Existing {
  enum class Kind { absent, ours, users } kind = Kind::absent;
  std::string what = {};  // for the user's: what it is, for a message
};

platform::Expected<Existing> existingEntry(platform::Env& env, const DesktopActionFile& file,
                                           const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found || error == std::errc::not_a_directory)
    return Existing{};
  if (error)
    return platform::Error::posix(error.value(), "cannot look at \"" + path.string() + "\"");
  using Kind = Existing::Kind;
  if (fs::is_symlink(status))
    return Existing{Kind::users, "a symbolic link"};
  if (fs::is_directory(status))
    return Existing{Kind::users, "a folder"};
  if (!fs::is_regular_file(status))
    return Existing{Kind::users, "not a regular file"};
  auto content = env.readFile(path);
  if (!content)
    return Existing{Kind::users, "a file that cannot be read (" + content.error().message + ")"};
  if (!isDesktopActionText(file, content.value()))
    return Existing{Kind::users, "a file this program did not write, or one changed since"};
  return Existing{Kind::ours};
}

void tell(platform::Env& env, const std::string& message) {
  env.writeToStandardError("tessary-share: " + printable(message) + "\n");
}

void tellLeftAlone(platform::Env& env, const fs::path& path, const std::string& what) {
  tell(env, "left \"" + path.string() + "\" alone: it is " + what);
}

platform::Expected<fs::path> dataHomeOf(platform::Env& env) {
  fs::path dataHome = platform::xdgDataHome(env);
  if (dataHome.empty()) {
    return platform::Error{std::string(platform::kCocoaErrorDomain), 0,
                           "no folder for the file-manager entries: neither XDG_DATA_HOME nor "
                           "HOME is an absolute path"};
  }
  return dataHome;
}

// A Nemo action of ours installed for every user, in nemo/actions of a system data folder.
std::optional<fs::path> systemNemoAction(platform::Env& env, const DesktopActionFile& file) {
  for (const fs::path& folder : platform::xdgDataDirs(env)) {
    const fs::path path = folder / file.relativePath;
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error)))
      return path;
  }
  return std::nullopt;
}

// GNOME Files' module of ours, installed for every user: it offers "Share with Tessary" in the
// context menu itself, so a script of the user's would offer it a second time.
std::optional<fs::path> systemNautilusModule(platform::Env& env) {
  // The folder GNOME Files loads modules from, found at build time; the environment names
  // another only for tests.
  fs::path folder = TESSARY_NAUTILUS_EXTENSION_DIR;
  if (auto named = env.environmentVariable("TESSARY_NAUTILUS_EXTENSION_DIR");
      named && !named->empty())
    folder = *named;
  if (folder.empty())
    return std::nullopt;
  const fs::path path = folder / "libtessary-share-nautilus.so";
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error)))
    return path;
  return std::nullopt;
}

// Removes the file at `path`, and never a folder's content.
std::optional<platform::Error> removeFile(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && error)
    return platform::Error::posix(error.value(), "cannot remove \"" + path.string() + "\"");
  return std::nullopt;
}

// Writes `text` to a new file of a fresh name beside `target` and renames it over `target`, so
// that a file manager reading it at this moment sees the old entry or the new one, never half of
// one. The new file is made with O_EXCL and O_NOFOLLOW, and a rename replaces a symbolic link
// rather than following it: nothing is ever written through a link.
std::optional<platform::Error> replaceFile(platform::Env& env, const fs::path& target,
                                           const std::string& text, bool executable) {
  // Hidden, and without the entry's extension, so that no file manager takes it for an entry.
  const std::string stem = "." + target.filename().string() + ".";
  std::optional<fs::path> staging;
  std::unique_ptr<platform::WritableFile> out;
  for (int attempt = 0; attempt < 8 && !out; ++attempt) {
    staging = target.parent_path() /
              (stem + platform::Uuid::random().canonicalString().substr(0, 8) + ".new");
    auto created = env.createPrivateFileForAppending(*staging);
    if (created)
      out = std::move(created.value());
    else if (!created.error().isPosix(EEXIST))
      return created.error();
  }
  if (!out)
    return platform::Error::posix(EEXIST,
                                  "cannot make a new file beside \"" + target.string() + "\"");
  const auto fail = [&](platform::Error error) {
    out->close();
    (void)removeFile(*staging);
    return error;
  };
  if (auto error = out->append(text))
    return fail(*error);
  out->close();
  // Readable by all, as a file manager's entries are; the staging file is a regular file of
  // ours, and nofollow keeps it so.
  std::error_code modeError;
  fs::permissions(
      *staging,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
          fs::perms::others_read |
          (executable ? fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec
                      : fs::perms::none),
      fs::perm_options::replace | fs::perm_options::nofollow, modeError);
  if (modeError)
    return fail(platform::Error::posix(modeError.value(),
                                       "cannot set the mode of \"" + staging->string() + "\""));
  if (auto error = env.moveItem(*staging, target))
    return fail(*error);
  return std::nullopt;
}

// Removes `dataHome`/`folder`, then each of its parents below `dataHome`, while each is an empty
// folder.
void removeEmptyFolders(const fs::path& dataHome, const fs::path& folder) {
  for (fs::path relative = folder; !relative.empty(); relative = relative.parent_path()) {
    std::error_code error;
    const fs::path path = dataHome / relative;
    if (!fs::is_directory(fs::symlink_status(path, error)) || !fs::remove(path, error))
      return;
  }
}

}  // namespace

const std::vector<DesktopActionFile>& desktopActionFiles() {
  static const std::vector<DesktopActionFile> files = {
      {.relativePath = "nautilus/scripts/Share with Tessary",
       .syntax = Syntax::shellScript,
       .text = generated::kNautilusScript,
       .executable = true},
      {.relativePath = "kio/servicemenus/tessary-share.desktop",
       .syntax = Syntax::desktopEntry,
       .text = generated::kDolphinServiceMenu,
       .executable = true,
       .earlierTexts = {generated::kEarlier_dolphin_desktop_1,
                        generated::kEarlier_dolphin_desktop_2,
                        generated::kEarlier_dolphin_desktop_3}},
      {.relativePath = "Thunar/sendto/tessary-share.desktop",
       .syntax = Syntax::desktopEntry,
       .text = generated::kThunarSendTo,
       .executable = false,
       .earlierTexts = {generated::kEarlier_thunar_desktop_1, generated::kEarlier_thunar_desktop_2,
                        generated::kEarlier_thunar_desktop_3}},
      {.relativePath = "nemo/actions/tessary-share.nemo_action",
       .syntax = Syntax::nemoAction,
       .text = generated::kNemoAction,
       .executable = false,
       .earlierTexts = {generated::kEarlier_nemo_action_1, generated::kEarlier_nemo_action_2}},
  };
  return files;
}

platform::Expected<std::string> desktopActionText(const DesktopActionFile& file,
                                                  const fs::path& program) {
  return withProgram(file.text, file.syntax, program, file.relativePath.string(), true);
}

bool isDesktopActionText(const DesktopActionFile& file, std::string_view content) {
  const auto program = programOf(content, file.syntax);
  if (!program)
    return false;
  const auto is = [&](std::string_view text, bool withDependencies) {
    auto written = withProgram(text, file.syntax, *program, {}, withDependencies);
    return written && written.value() == content;
  };
  return is(file.text, true) ||
         std::ranges::any_of(file.earlierTexts,
                             [&](std::string_view earlier) { return is(earlier, false); });
}

platform::Expected<std::vector<fs::path>> installDesktopActions(platform::Env& env,
                                                                const fs::path& program) {
  if (!program.is_absolute())
    return unusable(program, "the program's path is not absolute");
  auto dataHome = dataHomeOf(env);
  if (!dataHome)
    return dataHome.error();
  std::vector<std::string> texts;
  for (const DesktopActionFile& file : desktopActionFiles()) {
    auto text = desktopActionText(file, program);
    if (!text)
      return text.error();
    texts.push_back(std::move(text.value()));
  }

  std::vector<fs::path> written;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const DesktopActionFile& file = desktopActionFiles()[i];
    const fs::path target = dataHome.value() / file.relativePath;
    auto existing = existingEntry(env, file, target);
    if (!existing)
      return existing.error();
    if (existing->kind == Existing::Kind::users) {
      tellLeftAlone(env, target, existing->what);
      continue;
    }
    if (file.syntax == Syntax::nemoAction) {
      // Nemo shows every action of every folder, the user's copy beside the system's.
      if (const auto system = systemNemoAction(env, file)) {
        if (existing->kind == Existing::Kind::ours) {
          if (auto error = removeFile(target))
            return *error;
          removeEmptyFolders(dataHome.value(), file.relativePath.parent_path());
          tell(env, "removed \"" + target.string() + "\", the copy of \"" + system->string() +
                        "\" that Nemo would show beside it");
        }
        tell(env, "no Nemo action of your own: Nemo already shows \"" + system->string() + "\"");
        continue;
      }
    }
    if (file.syntax == Syntax::shellScript) {
      // GNOME Files' own menu item, from the module, and a script of the same name.
      if (const auto module = systemNautilusModule(env)) {
        if (existing->kind == Existing::Kind::ours) {
          if (auto error = removeFile(target))
            return *error;
          removeEmptyFolders(dataHome.value(), file.relativePath.parent_path());
          tell(env, "removed \"" + target.string() +
                        "\", which GNOME Files would offer beside its own Share with Tessary");
        }
        tell(env,
             "no GNOME Files script of your own: GNOME Files already offers Share with "
             "Tessary from \"" +
                 module->string() + "\"");
        continue;
      }
    }
    if (auto error = env.createDirectory(target.parent_path(), true))
      return *error;
    if (auto error = replaceFile(env, target, texts[i], file.executable))
      return *error;
    written.push_back(target);
  }
  return written;
}

platform::Expected<std::vector<fs::path>> removeDesktopActions(platform::Env& env) {
  auto dataHome = dataHomeOf(env);
  if (!dataHome)
    return dataHome.error();
  std::vector<fs::path> removed;
  for (const DesktopActionFile& file : desktopActionFiles()) {
    const fs::path target = dataHome.value() / file.relativePath;
    auto existing = existingEntry(env, file, target);
    if (!existing)
      return existing.error();
    if (existing->kind == Existing::Kind::absent)
      continue;
    if (existing->kind == Existing::Kind::users) {
      tellLeftAlone(env, target, existing->what);
      continue;
    }
    if (auto error = removeFile(target))
      return *error;
    removeEmptyFolders(dataHome.value(), file.relativePath.parent_path());
    removed.push_back(target);
  }
  return removed;
}

}  // namespace tessary::host
