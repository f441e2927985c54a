#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Expected.h"
#include "platform/URL.h"

namespace tessary::desktop {

// The domain of the errors below: a desktop entry that is not one, or that cannot be launched.
inline constexpr std::string_view kDesktopEntryErrorDomain = "DesktopEntryErrorDomain";
enum DesktopEntryErrorCode : long {
  // The text is not a key file whose first group is [Desktop Entry].
  kDesktopEntryInvalid = 1,
  // A valid entry that names no program we can start: not an application, no Exec line, or one
  // that does not split into words.
  kDesktopEntryNotLaunchable = 2,
};

// The [Desktop Entry] group of a desktop entry file, read as the desktop's own reader (GLib's
// GKeyFile) reads it: lines end in "\n" or "\r\n" and stop at a NUL byte; "#" starts a comment
// line, "[name]" a group (spaces and tabs may follow), "key=value" sets a key (spaces around "="
// do not count; a later key replaces an earlier one), and a line that is none of these, a key name
// with "[" or "]" outside its locale suffix, a group name with a control character or an
// Encoding other than UTF-8 makes the file invalid. The first group must be [Desktop Entry]; a
// later group of that name adds to it, other groups are checked and dropped.
// desktop/DesktopEntryGlib_test.cpp compares the two on real and hostile entries.
//
// Parsing allocates only through the standard library, so running out of memory is a
// std::bad_alloc for the caller to turn into an error, never an abort.
class DesktopEntry {
 public:
  static platform::Expected<DesktopEntry> parse(std::string_view text);

  // The value of `key`, its escapes (\s \n \t \r \\) undone and any other backslash kept; none
  // when the key is absent or its value is not UTF-8.
  std::optional<std::string> string(std::string_view key) const;
  // The value of key[locale] for the best match of `locale` (a POSIX locale name such as
  // "de_AT.UTF-8@euro", tried as it is and then with fewer of its parts, as
  // g_key_file_get_locale_string tries it), else of `key`.
  std::optional<std::string> localeString(std::string_view key, std::string_view locale) const;
  // True only for "true" and "1", as written (no escapes undone), spaces after them allowed.
  bool boolean(std::string_view key) const;

  bool isApplication() const { return string("Type") == "Application"; }
  bool isHidden() const { return boolean("Hidden"); }

 private:
  const std::string* raw(std::string_view key) const;

  std::vector<std::pair<std::string, std::string>> keys_;  // raw values, in file order
};

// What a field code of an Exec line expands to. Each value becomes one argument of its own, or
// joins the text around the code ("--file=%f").
using FieldCodeExpander = std::function<std::vector<std::string>(char code)>;

// Splits `commandLine` into words as a POSIX shell would, without any expansion: blanks separate
// words; a backslash takes the next character literally; single quotes keep everything up to the
// next one; double quotes keep everything but the backslash escapes of $ ` " \ and newline; "#"
// at the start of a word comments out the rest of the line. A "%" and the character after it, out
// of single quotes, are a field code, replaced by what `expand` gives ("%%" is a "%"); a code that
// yields nothing and stands alone leaves no argument. Fails on an unfinished quote or an empty
// command.
platform::Expected<std::vector<std::string>> splitCommandLine(std::string_view commandLine,
                                                              const FieldCodeExpander& expand = {});

// The programs to start for `urls`, each as its argument list with the program first, as the
// desktop's launcher expands them: %f and %u take the next URL, %F and %U every URL left, and
// another program is started while URLs are left, so a line with %f alone starts one per URL. A
// line that takes none (no %f %F %u %U) gets the next URL as its last argument, as if it ended in
// %f. %f and %F give a file URL's path and skip other URLs; %u and %U give a file URL's path too,
// and other URLs as they are; %i gives "--icon" and the Icon key, %c the Name in `locale`, %k
// `entryPath`. The deprecated codes %d %D %n %N %v %m are removed, as are codes that mean nothing.
platform::Expected<std::vector<std::vector<std::string>>> commandLinesFor(
    const DesktopEntry& entry, const platform::Path& entryPath,
    const std::vector<platform::URL>& urls, std::string_view locale);

// Where `program` would be run from: itself when it contains a "/" (taken from the current
// folder when relative) and is an executable file, else the first executable file of that name
// in the folders of `searchPath` (an empty entry is the current folder). None when there is no
// such file; an error when the search itself fails (out of memory, an I/O error).
platform::Expected<std::optional<platform::Path>> findProgram(std::string_view program,
                                                              std::string_view searchPath);

}  // namespace tessary::desktop
