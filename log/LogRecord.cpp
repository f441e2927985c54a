// The text of one record and its two destinations.

#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "log/Redact.h"
#include "log/ZkLog.h"
#include "platform/Dispatch.h"

namespace zk {
namespace {

// Keeps the calling frame on the stack: the stack excerpt counts frames, and a log entry point
// that jumped into the writer as a tail call would be missing from it.
inline void keepFrame() {
  __asm__ __volatile__("" ::: "memory");
}

bool isErrorOrWarning(ZkLogLevel level) {
  return level == ZkLogLevel_error || level == ZkLogLevel_warning;
}

std::string formatted(const char* format, va_list arguments) {
  if (format == nullptr)
    return {};
  char buffer[512];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  std::string text;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    text.assign(buffer, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

// The last non-empty component of a path.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/")
    return path;
  return path.substr(slash + 1);
}

// The length of the control character at text[at] (C0, DEL, or C1 as two bytes of UTF-8), or 0.
std::size_t controlAt(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F)
    return 1;
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F)
      return 2;
  }
  return 0;
}

// `text` with every control character written as a visible escape (\n, \r, \t, \xHH, and
// \u00HH for C1), so that a message can neither start a line of its own in the log nor drive
// the terminal. `text` is valid UTF-8. The escaped text is kept in `storage` when there is any.
std::string_view withVisibleControls(std::string_view text, std::string& storage) {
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

// What goes between the brackets of the context label.
std::string_view labelText(const std::optional<std::string>& context, std::string_view file) {
  if (context)
    return *context;
  // The folder that holds the source file: the second-to-last of at least three components.
  // memrchr, as rfind() goes back one character at a time and this runs for every record.
  const auto lastSlash = [](const char* begin, const char* end) -> const char* {
    if (begin == end)  // `begin` may be null then, which memrchr must not be given
      return nullptr;
    return static_cast<const char*>(memrchr(begin, '/', static_cast<std::size_t>(end - begin)));
  };
  const char* const begin = file.data();
  const char* const last = lastSlash(begin, begin + file.size());
  const char* const before = last == nullptr ? nullptr : lastSlash(begin, last);
  if (before == nullptr)
    return "*";
  return std::string_view(before + 1, static_cast<std::size_t>(last - before - 1));
}

// The file line: prefix, time stamp, label and text. Built in `stack` when it fits and in `heap`
// otherwise, so that a typical line costs no allocation of its own; the one-character pieces are
// stored directly, as calls of memcpy for them would cost more than the rest of the assembly.
std::string_view fileLine(std::string_view prefix, std::string_view stamp, std::string_view label,
                          std::string_view text, std::span<char> stack, std::string& heap) {
  const std::size_t total = prefix.size() + stamp.size() + label.size() + text.size() + 6;
  char* const start = total <= stack.size() ? stack.data() : (heap.resize(total), heap.data());
  char* p = start;
  const auto copy = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  copy(prefix);
  *p++ = ' ';
  copy(stamp);
  *p++ = ' ';
  *p++ = '[';
  copy(label);
  *p++ = ']';
  *p++ = ' ';
  copy(text);
  *p++ = '\n';
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// The time stamp of `date`, valid until the calling thread asks for another one. A thread writes
// many lines a second, so it keeps the text of the last second it formatted.
std::string_view dateText(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  struct Cache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[48];
    std::size_t length = 0;
  };
  thread_local Cache cache;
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

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

void ZkLog::LineGate::enter() {
  int expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
    return;
  // Long enough to cover one write(2) of a line, short beside a time slice.
  constexpr int kSpins = 2000;
  for (int spin = 0; spin < kSpins; ++spin) {
    spinPause();
    expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      return;
    }
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    state_.wait(2, std::memory_order_relaxed);
}

void ZkLog::LineGate::leave() {
  if (state_.exchange(0, std::memory_order_release) == 2)
    state_.notify_one();
}

void ZkTimestampFormatter::appendDate(std::chrono::system_clock::time_point date,
                                      std::string& out) const {
  out += dateText(date);
}

std::string ZkTimestampFormatter::stringFromDate(std::chrono::system_clock::time_point date) const {
  std::string out;
  appendDate(date, out);
  return out;
}

const ZkTimestampFormatter& ZkLog::timestampFormatter() {
  static const ZkTimestampFormatter formatter;
  return formatter;
}

void ZkLog::logFormat(ZkLogLevel level, std::string_view file, std::string_view /*function*/,
                      int line, const std::optional<std::string>& context, const char* format,
                      ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatted(format, arguments);
  va_end(arguments);
  writeRecord(level, file, line, context, message, std::any(),
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::logFormatV(ZkLogLevel level, std::string_view file, std::string_view /*function*/,
                       int line, const std::optional<std::string>& context, const char* format,
                       va_list arguments) {
  const std::string message = formatted(format, arguments);
  writeRecord(level, file, line, context, message, std::any(),
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::log(ZkLogLevel level, std::string_view file, std::string_view /*function*/, int line,
                const std::optional<std::string>& context, std::string_view message,
                const std::any& userInfo) {
  writeRecord(level, file, line, context, message, userInfo,
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::writeRecord(ZkLogLevel level, std::string_view file, int line,
                        const std::optional<std::string>& context, std::string_view message,
                        const std::any& /*userInfo*/, const void* caller) {
  if (this->level() < level)
    return;
  const bool screen = debug();
  const bool toFile = hasLogFile();
  if (!screen && !toFile)
    return;

  char stack[512];
  std::string heap;
  std::string_view fileText;
  {
    // Standard error may end up in a terminal's scroll-back or a desktop session log, so it
    // gets the same masked text as the file.
    std::string masked;   // only for a message that redaction changes
    std::string escaped;  // only for a message with control characters
    // Masked first: a line break or a tab after a key word is a separator only as itself.
    // The home folder is asked for anew, and only when a rule may look for it.
    const std::string home =
        redactReadsHomeFolder(message) ? env_.homeDirectory().string() : std::string();
    const std::string_view text = withVisibleControls(redact(message, home, masked), escaped);

    // Built here rather than in a function of its own: callerOrigin() and the stack excerpt
    // count this function's frame.
    if (screen) {
      char elapsed[64] = "";
      if (const double start = startTime_.load(std::memory_order_relaxed); start > 0)
        std::snprintf(elapsed, sizeof elapsed, "%.3f", env_.now() - start);
      std::string out;
      out.reserve(128 + text.size());
      out += threadMark();
      out += ' ';
      out += decoratedLevelPrefix(level);
      out += ' ';
      out += elapsed;
      out += " [";
      out += labelText(context, file);
      out += "] ";
      out += callerOrigin(caller);
      out += '<';
      out += lastPathComponent(file);
      out += ':';
      out += std::to_string(line);
      out += "> ";
      out += text;
      if (isErrorOrWarning(level)) {
        // Frames 0 and 1 are this writer and the entry point that called it.
        const std::vector<std::string> frames = env_.callStackSymbols();
        std::string excerpt;
        for (std::size_t i = 2; i < frames.size(); ++i) {
          bool ignored = false;
          for (const std::string_view image : ignoredStackImages)
            ignored = ignored || frames[i].find(image) != std::string::npos;
          if (ignored)
            continue;
          excerpt += "\n       ";
          excerpt += frames[i];
        }
        if (!excerpt.empty()) {
          out += excerpt;
          out += '\n';
        }
      }
      out += '\n';
      lineGate_.enter();
      env_.writeToStandardError(out);
      lineGate_.leave();
    }

    if (toFile) {
      fileText = fileLine(plainLevelPrefix(level), dateText(env_.currentDate()),
                          labelText(context, file), text, stack, heap);
    }
  }  // `masked` is freed before the write: code that runs right after a system call runs cold.

  if (toFile) {
    // A failed write (a full disk, say) loses this line for the file and nothing else.
    lineGate_.enter();
    (void)currentLogFileHandle_->append(fileText);
    lineGate_.leave();
    if (isErrorOrWarning(level))
      (void)currentLogFileHandle_->sync();
  }
}

std::string_view ZkLog::plainLevelPrefix(ZkLogLevel level) {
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

std::string_view ZkLog::decoratedLevelPrefix(ZkLogLevel level) {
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

std::string ZkLog::contextLabel(const std::optional<std::string>& context, std::string_view file) {
  return "[" + std::string(labelText(context, file)) + "]";
}

std::string ZkLog::callerOrigin(const void* caller) {
  if (caller == nullptr)
    return {};
  // A return address may lie just past the end of its caller's code, so the byte before it is
  // looked up. The object is compared, not its name: the program may run under another name.
  const auto image = env_.imageContaining(static_cast<const char*>(caller) - 1);
  if (!image || image->isMainProgram)
    return {};
  return "@" + image->name + " ";
}

std::string_view ZkLog::threadMark() {
  return platform::isMainThread() ? "\u25FD\uFE0F" : "\U0001F680";
}

}  // namespace zk
