#include "desktop/DesktopEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::desktop {

using platform::Error;
using platform::Expected;
using platform::Path;
using platform::URL;

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmedFront(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  return text;
}

std::string_view trimmedBack(std::string_view text) {
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

Error invalid(const std::string& problem) {
  return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryInvalid,
               "not a desktop entry: " + problem};
}

Error notLaunchable(const std::string& problem) {
  return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable, problem};
}

// The key file's escapes undone; none for an escape it does not define, as the desktop's own
// reader then has no value either.
std::optional<std::string> unescaped(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size())
      return std::nullopt;
    switch (raw[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool isExecutableFile(const Path& path, std::optional<Error>& failure) {
  if (::access(path.c_str(), X_OK) != 0) {
    // Anything but the system's own trouble means there is no such program.
    if (errno == ENOMEM || errno == EIO)
      failure = Error::posix(errno, "looking for the program \"" + path.string() + "\"");
    return false;
  }
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

}  // namespace

Expected<DesktopEntry> DesktopEntry::parse(std::string_view text) {
  DesktopEntry entry;
  enum class Group { none, main, other } group = Group::none;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmedFront(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#')
      continue;
    if (line.front() == '[') {
      const std::string_view header = trimmedBack(line);
      if (header.size() < 3 || header.back() != ']' ||
          header.substr(1, header.size() - 2).find_first_of("[]") != std::string_view::npos)
        return invalid("line " + std::to_string(lineNumber) + " is not a group header");
      const std::string_view name = header.substr(1, header.size() - 2);
      if (group == Group::none && name != "Desktop Entry")
        return invalid("the first group is not [Desktop Entry]");
      group = group == Group::none || (group == Group::main && name == "Desktop Entry")
                  ? Group::main
                  : Group::other;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return invalid("line " + std::to_string(lineNumber) + " is neither a key nor a group");
    const std::string_view key = trimmedBack(line.substr(0, equals));
    if (key.empty())
      return invalid("line " + std::to_string(lineNumber) + " has no key");
    if (group == Group::none)
      return invalid("a key comes before the first group");
    if (group != Group::main)
      continue;
    std::string value(trimmedFront(line.substr(equals + 1)));
    bool replaced = false;
    for (auto& [existing, existingValue] : entry.keys_) {
      if (existing == key) {
        existingValue = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced)
      entry.keys_.emplace_back(std::string(key), std::move(value));
  }
  if (group == Group::none)
    return invalid("there is no [Desktop Entry] group");
  return entry;
}

std::optional<std::string> DesktopEntry::string(std::string_view key) const {
  for (const auto& [name, value] : keys_) {
    if (name == key)
      return unescaped(value);
  }
  return std::nullopt;
}

std::optional<std::string> DesktopEntry::localeString(std::string_view key,
                                                      std::string_view locale) const {
  // lang_COUNTRY.ENCODING@MODIFIER; the encoding plays no part in the match.
  std::string_view modifier;
  if (const std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const std::size_t dot = locale.find('.'); dot != std::string_view::npos)
    locale = locale.substr(0, dot);
  std::string_view lang = locale, country;
  if (const std::size_t underscore = locale.find('_'); underscore != std::string_view::npos) {
    lang = locale.substr(0, underscore);
    country = locale.substr(underscore + 1);
  }
  std::vector<std::string> candidates;
  if (!lang.empty() && lang != "C" && lang != "POSIX") {
    const std::string base(key);
    if (!country.empty() && !modifier.empty())
      candidates.push_back(base + "[" + std::string(lang) + "_" + std::string(country) + "@" +
                           std::string(modifier) + "]");
    if (!country.empty())
      candidates.push_back(base + "[" + std::string(lang) + "_" + std::string(country) + "]");
    if (!modifier.empty())
      candidates.push_back(base + "[" + std::string(lang) + "@" + std::string(modifier) + "]");
    candidates.push_back(base + "[" + std::string(lang) + "]");
  }
  for (const std::string& candidate : candidates) {
    if (auto value = string(candidate))
      return value;
  }
  return string(key);
}

bool DesktopEntry::boolean(std::string_view key) const {
  const std::optional<std::string> value = string(key);
  if (!value)
    return false;
  const std::string_view text = trimmedBack(*value);
  return text == "true" || text == "1";
}

Expected<std::vector<std::string>> splitCommandLine(std::string_view commandLine,
                                                    const FieldCodeExpander& expand) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // Whether a field code has begun the current word: a "#" after it is text even when the code
  // gave nothing, so that what is a comment never depends on what the codes give.
  bool afterCode = false;
  const auto finishWord = [&] {
    if (inWord)
      words.push_back(std::move(word));
    word.clear();
    inWord = false;
    afterCode = false;
  };
  // Expands the field code at `i` (a "%"), and returns the index after it.
  const auto fieldCode = [&](std::size_t i) {
    if (i + 1 >= commandLine.size()) {
      word += '%';
      inWord = true;
      return i + 1;
    }
    const char code = commandLine[i + 1];
    if (code == '%' || !expand) {
      word += '%';
      if (code != '%')
        word += code;
      inWord = true;
      return i + 2;
    }
    afterCode = true;
    const std::vector<std::string> values = expand(code);
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k > 0) {
        words.push_back(std::move(word));
        word.clear();
      }
      word += values[k];
      inWord = true;
    }
    return i + 2;
  };

  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  while (i < n) {
    const char c = commandLine[i];
    if (!inWord && !afterCode && c == '#') {
      while (i < n && commandLine[i] != '\n')
        ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      finishWord();
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n)
        return notLaunchable("the command line ends in a backslash");
      if (commandLine[i + 1] != '\n') {
        word += commandLine[i + 1];
        inWord = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      const std::size_t close = commandLine.find('\'', i + 1);
      if (close == std::string_view::npos)
        return notLaunchable("the command line has an unfinished single quote");
      word.append(commandLine.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      inWord = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = commandLine[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char next = commandLine[i + 1];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word += next;
          } else if (next != '\n') {
            word += '\\';
            word += next;
          }
          i += 2;
          continue;
        }
        if (d == '%') {
          i = fieldCode(i);
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed)
        return notLaunchable("the command line has an unfinished double quote");
      continue;
    }
    if (c == '%') {
      i = fieldCode(i);
      continue;
    }
    word += c;
    inWord = true;
    ++i;
  }
  finishWord();
  if (words.empty())
    return notLaunchable("the command line is empty");
  return words;
}

Expected<std::vector<std::vector<std::string>>> commandLinesFor(const DesktopEntry& entry,
                                                                const Path& entryPath,
                                                                const std::vector<URL>& urls,
                                                                std::string_view locale) {
  const std::optional<std::string> exec = entry.string("Exec");
  if (!exec || exec->empty())
    return notLaunchable("the desktop entry has no Exec line");

  // A line that takes one file or URL at a time starts a program for each. The codes are those
  // the splitter finds: a "%F" in single quotes or after a backslash is text. Its errors are
  // those of the expansion below.
  bool takesOne = false, takesMany = false;
  (void)splitCommandLine(*exec, [&](char code) {
    takesOne = takesOne || code == 'f' || code == 'u';
    takesMany = takesMany || code == 'F' || code == 'U';
    return std::vector<std::string>();
  });
  const bool onePerURL = takesOne && !takesMany && urls.size() > 1;

  std::vector<std::vector<std::string>> commands;
  const std::size_t runs = onePerURL ? urls.size() : 1;
  for (std::size_t run = 0; run < runs; ++run) {
    const std::vector<URL> own = onePerURL ? std::vector<URL>{urls[run]} : urls;
    const auto expand = [&](char code) -> std::vector<std::string> {
      std::vector<std::string> values;
      switch (code) {
        case 'f':
        case 'F':
        case 'u':
        case 'U':
          for (const URL& url : own) {
            if (url.isFileURL())
              values.push_back(url.path().string());
            else if (code == 'u' || code == 'U')
              values.push_back(url.absoluteString());
            if (!values.empty() && (code == 'f' || code == 'u'))
              break;
          }
          break;
        case 'i':
          if (auto icon = entry.string("Icon"); icon && !icon->empty())
            values = {"--icon", *icon};
          break;
        case 'c':
          if (auto name = entry.localeString("Name", locale))
            values.push_back(*name);
          break;
        case 'k':
          values.push_back(entryPath.string());
          break;
        default:
          // %d %D %n %N %v %m are deprecated and removed; other letters mean nothing.
          break;
      }
      return values;
    };
    auto words = splitCommandLine(*exec, expand);
    if (!words)
      return words.error();
    commands.push_back(std::move(words).value());
  }
  return commands;
}

Expected<std::optional<Path>> findProgram(std::string_view program, std::string_view searchPath) {
  std::optional<Error> failure;
  if (program.empty())
    return std::optional<Path>();
  if (program.find('/') != std::string_view::npos) {
    Path path(program);
    if (path.is_relative()) {
      char folder[4096];
      if (::getcwd(folder, sizeof folder) == nullptr)
        return std::optional<Path>();
      path = Path(folder) / path;
    }
    if (isExecutableFile(path, failure))
      return std::optional<Path>(std::move(path));
    if (failure)
      return *failure;
    return std::optional<Path>();
  }
  while (true) {
    const std::size_t colon = searchPath.find(':');
    const std::string_view folder = searchPath.substr(0, colon);
    Path candidate = (folder.empty() ? Path(".") : Path(folder)) / program;
    if (isExecutableFile(candidate, failure))
      return std::optional<Path>(std::move(candidate));
    if (failure)
      return *failure;
    if (colon == std::string_view::npos)
      break;
    searchPath.remove_prefix(colon + 1);
  }
  return std::optional<Path>();
}

}  // namespace tessary::desktop
