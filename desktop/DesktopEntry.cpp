#include "desktop/DesktopEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Utf8.h"

namespace tessary::desktop {

using platform::URL;

using platform::Error;
using platform::Expected;
using platform::isValidUtf8;
using platform::Path;
namespace {

// White space as the desktop's reader has it (g_ascii_isspace): a vertical tab is none.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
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

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

Error invalid(const std::string& problem) {
  return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryInvalid,
               "not a desktop entry: " + problem};
}

Error notLaunchable(const std::string& problem) {
  return Error{std::string(kDesktopEntryErrorDomain), kDesktopEntryNotLaunchable, problem};
}

// The key file's escapes undone, as the desktop's reader undoes them: an escape it does not define
// ("\;" of a list, "\"" written for the Exec quoting) keeps its backslash, and one that ends the
// value is dropped.
std::string unescaped(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size())
      break;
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
        out += '\\';
        out += raw[i];
    }
  }
  return out;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `text` begins with a well-formed UTF-8 sequence of more than one byte.
bool beginsWithUtf8Sequence(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text.front());
  const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
  return length != 0 && length <= text.size() && isValidUtf8(text.substr(0, length));
}

// A key name as the desktop's reader takes one: no "[", "]" or "=" but in a locale suffix
// "[lang_COUNTRY.ENCODING@MODIFIER]" at its end, and no space at either end of the name. In the
// suffix the reader looks at a character and skips the continuation bytes after it, whether they
// belong to it or not. It takes a letter or digit beyond ASCII; we take any character beyond
// ASCII, as telling them apart needs Unicode's tables, which the start-up path does without, and
// no locale is named with such characters.
bool isKeyName(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size() && key[i] != '[' && key[i] != ']' && key[i] != '=')
    ++i;
  if (i == 0 || key.front() == ' ' || key[i - 1] == ' ')
    return false;
  if (i < key.size() && key[i] == '[') {
    ++i;
    while (i < key.size()) {
      const char c = key[i];
      const bool ascii = static_cast<unsigned char>(c) < 0x80;
      if (ascii ? !(isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '@')
                : !beginsWithUtf8Sequence(key.substr(i)))
        break;
      ++i;
      while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xc0) == 0x80)
        ++i;
    }
    if (i == key.size() || key[i] != ']')
      return false;
    ++i;
  }
  return i == key.size();
}

// A group name: not empty, and no "[", "]" or control character.
bool isGroupName(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](const char c) {
    return c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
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
  // Repeated groups are one group: a later [Desktop Entry] adds to the first one's keys.
  enum class Group { none, main, other } group = Group::none;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    // A line ends in "\r\n" too. Each line is text up to its first NUL byte, as the desktop's
    // reader sees it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::string_view whole = trimmedFront(line);
    line = whole.substr(0, whole.find('\0'));
    if (line.empty() || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // Spaces and tabs may follow the "]", nothing else. The name ends at the last "]" of the
      // line, even one past a NUL byte, and then at its first NUL.
      const std::size_t close = line.find(']');
      const bool isHeader = close != std::string_view::npos &&
                            line.find_first_not_of(" \t", close + 1) == std::string_view::npos;
      if (isHeader) {
        std::string_view name = whole.substr(1, whole.rfind(']') - 1);
        name = name.substr(0, name.find('\0'));
        if (!isGroupName(name))
          return invalid("line " + std::to_string(lineNumber) + " names no group");
        if (group == Group::none && name != "Desktop Entry")
          return invalid("the first group is not [Desktop Entry]");
        group = name == "Desktop Entry" ? Group::main : Group::other;
        continue;
      }
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return invalid("line " + std::to_string(lineNumber) + " is neither a key nor a group");
    const std::string_view key = trimmedBack(line.substr(0, equals));
    if (!isKeyName(key))
      return invalid("line " + std::to_string(lineNumber) + " has no valid key name");
    if (group == Group::none)
      return invalid("a key comes before the first group");
    if (group != Group::main)
      continue;
    std::string value(trimmedFront(line.substr(equals + 1)));
    // Only UTF-8 is read; the desktop's reader refuses the file that says otherwise.
    if (key == "Encoding" && !equalsIgnoringAsciiCase(value, "UTF-8"))
      return invalid("its encoding is " + value + ", not UTF-8");
    const auto existing = std::ranges::find_if(
        entry.keys_, [&](const auto& keyAndValue) { return keyAndValue.first == key; });
    if (existing != entry.keys_.end())
      existing->second = std::move(value);
    else
      entry.keys_.emplace_back(std::string(key), std::move(value));
  }
  if (group == Group::none)
    return invalid("there is no [Desktop Entry] group");
  return entry;
}

const std::string* DesktopEntry::raw(std::string_view key) const {
  for (const auto& [name, value] : keys_) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

std::optional<std::string> DesktopEntry::string(std::string_view key) const {
  const std::string* value = raw(key);
  // The desktop's reader has no value for text that is not UTF-8.
  if (value == nullptr || !isValidUtf8(*value))
    return std::nullopt;
  return unescaped(*value);
}

std::optional<std::string> DesktopEntry::localeString(std::string_view key,
                                                      std::string_view locale) const {
  // lang_COUNTRY.ENCODING@MODIFIER, each part but lang optional; tried with every part, then
  // without the encoding, the country or both, the modifier last to go:
  // lang_COUNTRY.ENCODING@MODIFIER, lang_COUNTRY@MODIFIER, lang.ENCODING@MODIFIER,
  // lang@MODIFIER, lang_COUNTRY.ENCODING, lang_COUNTRY, lang.ENCODING, lang. "C" is a locale like
  // any other here: Name[C] is its translation.
  const std::size_t underscore = locale.find('_');
  const std::size_t dot = locale.find('.', underscore == std::string_view::npos ? 0 : underscore);
  const std::size_t at = locale.find(
      '@', dot != std::string_view::npos ? dot
                                         : (underscore == std::string_view::npos ? 0 : underscore));
  const std::size_t modifierStart = at == std::string_view::npos ? locale.size() : at;
  const std::size_t encodingStart = dot == std::string_view::npos ? modifierStart : dot;
  const std::size_t countryStart =
      underscore == std::string_view::npos ? encodingStart : underscore;
  const std::string_view lang = locale.substr(0, countryStart);
  const std::string_view country = locale.substr(countryStart, encodingStart - countryStart);
  const std::string_view encoding = locale.substr(encodingStart, modifierStart - encodingStart);
  const std::string_view modifier = locale.substr(modifierStart);
  constexpr unsigned kEncoding = 1, kCountry = 2, kModifier = 4;
  const unsigned present = (encoding.empty() ? 0 : kEncoding) | (country.empty() ? 0 : kCountry) |
                           (modifier.empty() ? 0 : kModifier);
  for (unsigned parts = present + 1; parts-- > 0;) {
    if ((parts & ~present) != 0)
      continue;
    std::string candidate(key);
    candidate += '[';
    candidate += lang;
    if (parts & kCountry)
      candidate += country;
    if (parts & kEncoding)
      candidate += encoding;
    if (parts & kModifier)
      candidate += modifier;
    candidate += ']';
    if (auto value = string(candidate))
      return value;
  }
  return string(key);
}

bool DesktopEntry::boolean(std::string_view key) const {
  // Read as it is written, escapes and all, as the desktop's reader reads booleans.
  const std::string* value = raw(key);
  if (value == nullptr)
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

  // The files and URLs are taken in turn, as the desktop's launcher takes them: %f and %u take the
  // next one, %F and %U all that are left, and a program is started again while some are left. A
  // run whose codes take none (a line without %f %F %u %U) gets the next one as a last argument,
  // as if the line ended in %f. The codes are those the splitter finds: a "%F" in single quotes or
  // after a backslash is text.
  std::vector<std::vector<std::string>> commands;
  std::size_t next = 0;
  const auto value = [&](const URL& url, char code, std::vector<std::string>& values) {
    if (url.isFileURL())
      values.push_back(url.path().string());
    else if (code == 'u' || code == 'U')
      values.push_back(url.absoluteString());
  };
  do {
    const std::size_t first = next;
    const auto expand = [&](char code) -> std::vector<std::string> {
      std::vector<std::string> values;
      switch (code) {
        case 'f':
        case 'u':
          if (next < urls.size())
            value(urls[next++], code, values);
          break;
        case 'F':
        case 'U':
          while (next < urls.size())
            value(urls[next++], code, values);
          break;
        case 'i':
          // An empty Icon gives nothing, as the Desktop Entry rules say; GLib gives "--icon" and
          // an empty name, which names no icon.
          if (auto icon = entry.localeString("Icon", locale); icon && !icon->empty())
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
    // The desktop's launcher pastes " %f" after the line's text, where a "#" comment swallows it;
    // the file is a word of its own here, and reaches the program whatever the line ends in.
    if (next == first && next < urls.size())
      value(urls[next++], 'f', *words);
    commands.push_back(std::move(words).value());
  } while (next < urls.size());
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
