/*
 * Builds the text of a log record in two forms, a plain line for the file and a decorated one for
 * the screen. Small helpers supply the pieces, such as level prefix, label, time and origin, and
 * fileLine(), fileLineInPlace() and screenLine() join them. The joining functions copy the message
 * as it is, so control characters become visible only if it went through withVisibleControls()
 * first. Several helpers return views into their arguments, a buffer handed in or a per-thread
 * cache, which must stay unchanged while the view is used.
 */
#include "log/LogLine.h"

#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessary::log {
namespace {

// The length of the control character at text[at] (C0, DEL, or C1 as two bytes of UTF-8), or 0.
std::size_t controlAt(std::string_view text, std::size_t at) {
  // As a signed char, bytes from 0x80 up would be negative and pass for control characters below
  // 0x20.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F)
    return 1;
  // U+0085 is C2 85 and counts; C2 A0, the no-break space, lies past the range. A C2 at the very
  // end has no second byte and gives 0.
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F)
      return 2;
  }
  return 0;
}

}  // namespace

// Escaped, a message can neither start a line of its own in the log nor drive the terminal.
std::string_view withVisibleControls(std::string_view text, std::string& storage) {
  // Text without controls comes back as it is, with no copy and storage untouched. Otherwise the
  // result views storage, and text must not lie in it: text is still being read while storage is
  // rewritten.
  std::size_t at = 0;
  while (at < text.size() && controlAt(text, at) == 0)
    ++at;
  if (at == text.size())
    return text;
  storage.assign(text.substr(0, at));
  constexpr char kHex[] = "0123456789ABCDEF";
  while (at < text.size()) {
    const std::size_t length = controlAt(text, at);
    if (length == 0) {
      storage += text[at++];
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at + length - 1]);
    switch (c) {
      case '\n':
        storage += "\\n";
        break;
      case '\r':
        storage += "\\r";
        break;
      case '\t':
        storage += "\\t";
        break;
      default:
        storage += length == 1 ? "\\x" : "\\u00";
        storage += kHex[c >> 4];
        storage += kHex[c & 0xF];
    }
    at += length;
  }
  return storage;
}

std::string_view lastPathComponent(std::string_view path) {
  // "a/b/" gives "b"; a path of slashes only shrinks to "/" and is returned as such.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/")
    return path;
  return path.substr(slash + 1);
}

std::string_view contextLabelText(const std::optional<std::string>& context,
                                  std::string_view file) {
  // A context that is present but empty still wins, and gives an empty label.
  if (context)
    return *context;
  // The folder that holds the source file: the second-to-last of at least three components.
  // memrchr rather than rfind(): it runs for every record.
  const auto lastSlash = [](const char* begin, const char* end) -> const char* {
    if (begin == end)  // `begin` may be null then, which memrchr must not be given
      return nullptr;
    return static_cast<const char*>(memrchr(begin, '/', static_cast<std::size_t>(end - begin)));
  };
  // For "/src/log/A.cpp" last is the slash ahead of A.cpp and before the one ahead of log, giving
  // "log"; "log/A.cpp" has one slash only and gives "*".
  const char* const begin = file.data();
  const char* const last = lastSlash(begin, begin + file.size());
  const char* const before = last == nullptr ? nullptr : lastSlash(begin, last);
  if (before == nullptr)
    return "*";
  return std::string_view(before + 1, static_cast<std::size_t>(last - before - 1));
}

std::string contextLabel(const std::optional<std::string>& context, std::string_view file) {
  return "[" + std::string(contextLabelText(context, file)) + "]";
}

// Each prefix is six bytes wide, which keeps the columns after it in line.
std::string_view plainLevelPrefix(ZkLogLevel level) {
  switch (level) {
    case ZkLogLevel_error:
      return "E|*** ";
    case ZkLogLevel_warning:
      return "W|**  ";
    case ZkLogLevel_userWarn:
      return "U|**  ";
    case ZkLogLevel_user:
      return "U|*   ";
    case ZkLogLevel_info:
      return "I|*   ";
    case ZkLogLevel_timer:
      return "T|    ";
    case ZkLogLevel_debug:
      return "D|    ";
    default:
      return "?|    ";
  }
}

// After its symbol and a space, each case repeats the plain prefix of the same level, so the two
// switches have to change together.
std::string_view decoratedLevelPrefix(ZkLogLevel level) {
  switch (level) {
    case ZkLogLevel_error:
      return "\U0001F6D1 E|*** ";
    case ZkLogLevel_warning:
      return "\U0001F536 W|**  ";
    case ZkLogLevel_userWarn:
      return "\U0001F536 U|**  ";
    case ZkLogLevel_user:
      return "\U0001F575\U0001F3FB\u200D\u2640\uFE0F U|*   ";
    case ZkLogLevel_info:
      return "\U0001F537 I|*   ";
    case ZkLogLevel_timer:
      return "\u23F1 T|    ";
    case ZkLogLevel_debug:
      return "\u25FE\uFE0F D|    ";
    default:
      return "\u25FD\uFE0F ?|    ";
  }
}

std::string_view threadMark(bool onMainThread) {
  return onMainThread ? "\u25FD\uFE0F" : "\U0001F680";
}

std::string callerOrigin(const std::optional<platform::LoadedImage>& image) {
  if (!image || image->isMainProgram)
    return {};
  // The trailing space lets screenLine() put the origin straight before '<', with no gap when it
  // is empty.
  return "@" + image->name + " ";
}

// Keeps the text of the last second formatted on this thread, so records within one second share
// the calendar work and threads need no lock. The view points into that cache: it holds until this
// thread asks for a different second.
std::string_view timestampText(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  struct Cache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[48];
    std::size_t length = 0;
  };
  thread_local Cache cache;
  // floor rounds towards the past: half a second before 1970 becomes second -1 and so 23:59:59,
  // where truncation would give 0.
  const auto second = floor<seconds>(date);
  if (cache.second != second.time_since_epoch().count()) {
    const auto day = floor<days>(second);
    const year_month_day calendar{day};
    const hh_mm_ss<seconds> time{second - day};
    const int year = static_cast<int>(calendar.year());
    const int fields[] = {static_cast<int>(static_cast<unsigned>(calendar.month())),
                          static_cast<int>(static_cast<unsigned>(calendar.day())),
                          static_cast<int>(time.hours().count()),
                          static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count())};
    // Four-digit years are written digit by digit: 2025 gives 2, then 20 % 10 = 0, 202 % 10 = 2
    // and 5. Other years need a sign or more digits, which snprintf() handles.
    if (year >= 0 && year <= 9999) {
      // 2025-03-01T09:15:42Z
      char* p = cache.text;
      *p++ = static_cast<char>('0' + year / 1000);
      *p++ = static_cast<char>('0' + year / 100 % 10);
      *p++ = static_cast<char>('0' + year / 10 % 10);
      *p++ = static_cast<char>('0' + year % 10);
      const char separators[] = {'-', '-', 'T', ':', ':'};
      for (int i = 0; i < 5; ++i) {
        *p++ = separators[i];
        *p++ = static_cast<char>('0' + fields[i] / 10);
        *p++ = static_cast<char>('0' + fields[i] % 10);
      }
      *p++ = 'Z';
      cache.length = static_cast<std::size_t>(p - cache.text);
    } else {
      const int length =
          std::snprintf(cache.text, sizeof cache.text, "%d-%02d-%02dT%02d:%02d:%02dZ", year,
                        fields[0], fields[1], fields[2], fields[3], fields[4]);
      cache.length = length > 0 ? static_cast<std::size_t>(length) : 0;
    }
    cache.second = second.time_since_epoch().count();
  }
  return std::string_view(cache.text, cache.length);
}

void ZkTimestampFormatter::appendDate(std::chrono::system_clock::time_point date,
                                      std::string& out) const {
  out += timestampText(date);
}

std::string ZkTimestampFormatter::stringFromDate(std::chrono::system_clock::time_point date) const {
  std::string out;
  appendDate(date, out);
  return out;
}

const ZkTimestampFormatter& timestampFormatter() {
  static const ZkTimestampFormatter formatter;
  return formatter;
}

std::string stackExcerpt(const std::vector<std::string>& frames) {
  std::string excerpt;
  // The first two frames are left out whatever they hold, so fewer than three give an empty
  // excerpt.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    bool ignored = false;
    for (const std::string_view image : ignoredStackImages)
      ignored = ignored || frames[i].find(image) != std::string::npos;
    if (ignored)
      continue;
    excerpt += "\n       ";
    excerpt += frames[i];
  }
  // Each frame opens its own line, so only a non-empty excerpt needs closing; an empty one adds
  // nothing to a screen line.
  if (!excerpt.empty())
    excerpt += '\n';
  return excerpt;
}

namespace {

// The bytes of a file line before its text: "PREFIX STAMP [LABEL] ".
std::size_t fileLineHeadSize(std::string_view prefix, std::string_view stamp,
                             std::string_view labelText) {
  // The 5 are the spaces after prefix and stamp, '[', ']' and the space after it: a prefix of 6, a
  // stamp of 20 and the label "log" make 34.
  return prefix.size() + stamp.size() + labelText.size() + 5;
}

// Writes the head of a file line at `p`, which has fileLineHeadSize() bytes of room; returns
// the end of what it wrote. The one-character pieces are stored directly rather than copied with
// memcpy.
char* writeFileLineHead(char* p, std::string_view prefix, std::string_view stamp,
                        std::string_view labelText) {
  const auto copy = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  copy(prefix);
  *p++ = ' ';
  copy(stamp);
  *p++ = ' ';
  *p++ = '[';
  copy(labelText);
  *p++ = ']';
  *p++ = ' ';
  return p;
}

}  // namespace

std::string_view fileLine(ZkLogLevel level, std::string_view stamp, std::string_view labelText,
                          std::string_view text, std::span<char> stack, std::string& heap) {
  const std::string_view prefix = plainLevelPrefix(level);
  const std::size_t total = fileLineHeadSize(prefix, stamp, labelText) + text.size() + 1;
  // An exact fit still uses the caller's buffer. Otherwise heap is resized before its data() is
  // taken, as resizing may move it; for the same reason text must not be a view of heap.
  char* const start = total <= stack.size() ? stack.data() : (heap.resize(total), heap.data());
  char* p = writeFileLineHead(start, prefix, stamp, labelText);
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '\n';
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

void fileLineInPlace(ZkLogLevel level, std::string_view stamp, std::string_view labelText,
                     std::string& text) {
  const std::string_view prefix = plainLevelPrefix(level);
  const std::size_t head = fileLineHeadSize(prefix, stamp, labelText);
  // One reservation covers head, text and newline, so the insert and the push_back allocate
  // nothing more. The insert moves the message right and opens a gap that the head then fills
  // exactly; stamp and labelText must not be views of text, whose bytes move.
  text.reserve(head + text.size() + 1);
  text.insert(0, head, ' ');
  writeFileLineHead(text.data(), prefix, stamp, labelText);
  text.push_back('\n');
}

std::string screenLine(ZkLogLevel level, std::string_view text, const ScreenLineParts& parts) {
  // Stays empty without an elapsed time, leaving only spaces before the label; 1.5 reads "1.500",
  // and snprintf() cuts whatever exceeds the buffer.
  char elapsed[64] = "";
  if (parts.elapsed)
    std::snprintf(elapsed, sizeof elapsed, "%.3f", *parts.elapsed);
  std::string out;
  out.reserve(128 + text.size() + parts.excerpt.size());
  out += threadMark(parts.onMainThread);
  out += ' ';
  out += decoratedLevelPrefix(level);
  out += ' ';
  out += elapsed;
  out += " [";
  out += parts.labelText;
  out += "] ";
  // With an origin this part reads, for instance, "[log] @libA <A.cpp:42> text".
  out += parts.origin;
  out += '<';
  out += lastPathComponent(parts.file);
  out += ':';
  out += std::to_string(parts.line);
  out += "> ";
  out += text;
  out += parts.excerpt;
  out += '\n';
  return out;
}

}  // namespace tessary::log
