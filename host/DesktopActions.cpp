#include "host/DesktopActions.h"

#include <cerrno>
#include <system_error>

#include "host/DesktopActionFiles.h"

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
       .executable = true},
      {.relativePath = "Thunar/sendto/tessary-share.desktop",
       .syntax = Syntax::desktopEntry,
       .text = generated::kThunarSendTo,
       .executable = false},
      {.relativePath = "nemo/actions/tessary-share.nemo_action",
       .syntax = Syntax::nemoAction,
       .text = generated::kNemoAction,
       .executable = false},
  };
  return files;
}

platform::Expected<std::string> desktopActionText(const DesktopActionFile& file,
                                                  const fs::path& program) {
  const std::string& path = program.native();
  if (path.find_first_of("\n\r") != std::string::npos)
    return unusable(program, "its path holds a line break");
  std::string lineStart;
  std::string command;
  switch (file.syntax) {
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
  if (file.syntax != Syntax::shellScript && path.find('%') != std::string::npos)
    return unusable(program, "its path holds a \"%\"");

  std::string text(file.text);
  const std::string needle = lineStart + std::string(kCommand) + " ";
  std::size_t replaced = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    text.replace(at + lineStart.size(), kCommand.size(), command);
    ++replaced;
  }
  // The entries are the project's own; one without its command line is a fault of the build.
  if (replaced == 0)
    return unusable(program, file.relativePath.string() + " has no command line to set");
  return text;
}

platform::Expected<std::vector<fs::path>> installDesktopActions(platform::Env& env,
                                                                const fs::path& program) {
  if (!program.is_absolute())
    return unusable(program, "the program's path is not absolute");
  const fs::path dataHome = platform::xdgDataHome(env);
  std::vector<fs::path> written;
  for (const DesktopActionFile& file : desktopActionFiles()) {
    auto text = desktopActionText(file, program);
    if (!text)
      return text.error();
    const fs::path target = dataHome / file.relativePath;
    if (auto error = env.createDirectory(target.parent_path(), true))
      return *error;
    // Written beside the entry and renamed over it, so that a file manager that reads it at this
    // moment sees the old entry or the new one, never half of one.
    fs::path staging = target;
    staging += ".new";
    if (auto error = env.writeFile(staging, text.value())) {
      (void)env.removeItem(staging);
      return *error;
    }
    if (file.executable) {
      // Env has no call for a file's mode; this one file is ours, made a moment ago.
      std::error_code modeError;
      fs::permissions(staging,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      modeError);
      if (modeError) {
        (void)env.removeItem(staging);
        return platform::Error::posix(modeError.value(),
                                      "cannot make \"" + staging.string() + "\" executable");
      }
    }
    if (auto error = env.moveItem(staging, target)) {
      (void)env.removeItem(staging);
      return *error;
    }
    written.push_back(target);
  }
  return written;
}

platform::Expected<std::vector<fs::path>> removeDesktopActions(platform::Env& env) {
  const fs::path dataHome = platform::xdgDataHome(env);
  std::vector<fs::path> removed;
  for (const DesktopActionFile& file : desktopActionFiles()) {
    const fs::path target = dataHome / file.relativePath;
    // removeItem takes whole folders; only a file of that name can be an entry of ours (a
    // folder under the scripts is a submenu of the user's own).
    auto probe = env.readFile(target);
    if (!probe) {
      if (probe.error().isPosix(ENOENT))
        continue;
      return platform::Error{probe.error().domain, probe.error().code,
                             "left \"" + target.string() + "\" alone: " + probe.error().message};
    }
    if (auto error = env.removeItem(target))
      return *error;
    removed.push_back(target);
  }
  return removed;
}

}  // namespace tessary::host
