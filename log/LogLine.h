#pragma once

// The text of the log facility's two lines, as pure functions of what a record and its writer
// know; they touch neither the files nor the process.
//
// File line, one per record while a log file is open:
//   <plain prefix> <time stamp> [<label>] <masked message>
//   I|*    2025-03-01T09:15:42Z [Share] hello
// Screen line, in debug mode only:
//   <thread mark> <decorated prefix> <elapsed> [<label>] <origin><<file>:<line>> <message>
//   ◽️ 🔷 I|*    1.234 [Share] <Controller:54> hello
// for a record at level info with the message "hello", no context, the source file
// /src/app/Share/Controller, line 54, written on the main thread 1.234 seconds after the
// facility's start at 2025-03-01 09:15:42 UTC. The prefixes are six characters wide (the last of
// them spaces), so between "I|*" and the elapsed time there are four spaces; without a start time
// the elapsed field is empty and two spaces meet. Errors and warnings add the stack excerpt to the
// screen line, each frame on a line of its own after seven spaces, and an empty line after it.
// Control characters of the message are written as visible escapes in both lines, so that a
// message is always one line.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/ZkLogger.h"
#include "platform/Env.h"

namespace tessary::log {

// Six characters: "E|*** ", "W|**  ", "U|**  ", "U|*   ", "I|*   ", "T|    ", "D|    ", and
// "?|    " for any other value.
std::string_view plainLevelPrefix(ZkLogLevel level);
// A pictograph, a space and the plain prefix.
std::string_view decoratedLevelPrefix(ZkLogLevel level);

// What the label's brackets hold: `context` when there is one, else the folder that holds the
// source file (the second-to-last of at least three "/"-separated components), else "*".
std::string_view contextLabelText(const std::optional<std::string>& context, std::string_view file);
// "[" + contextLabelText() + "]".
std::string contextLabel(const std::optional<std::string>& context, std::string_view file);

// "◽️" on the main thread, "🚀" on any other.
std::string_view threadMark(bool onMainThread);

// Empty for code in the main program or in no known object, else "@" + the object's name + " ".
std::string callerOrigin(const std::optional<platform::LoadedImage>& image);

// The last non-empty component of a path.
std::string_view lastPathComponent(std::string_view path);

// ISO 8601 date and time in UTC to the second, with the zone letter Z: 2025-03-01T09:15:42Z.
// Stateless; any thread.
class ZkTimestampFormatter {
 public:
  std::string stringFromDate(std::chrono::system_clock::time_point date) const;
  // Appends the same text to `out`, for callers that build a line in one buffer.
  void appendDate(std::chrono::system_clock::time_point date, std::string& out) const;
};
// The formatter of the file lines' time stamps, shared by all facility objects.
const ZkTimestampFormatter& timestampFormatter();
// The same text, valid until the calling thread asks for another one. A thread writes many lines
// a second, so it keeps the text of the last second it formatted.
std::string_view timestampText(std::chrono::system_clock::time_point date);

// `text` with every control character (C0, DEL and C1) written as a visible escape: \n, \r, \t,
// \xHH, and \u00HH for C1. `text` is valid UTF-8. `text` itself when it has none, else the
// escaped text, kept in `storage`.
std::string_view withVisibleControls(std::string_view text, std::string& storage);

// Stack lines that contain any of these names are left out of the excerpt shown with errors and
// warnings: they are the system's frames, not ours, and a reader never needs them.
inline constexpr std::array<std::string_view, 14> ignoredStackImages = {
    "AppKit",   "Foundation",  "CoreFoundation", "libobjc",   "HIToolbox",
    "dyld",     "libdispatch", "libc.so",        "libstdc++", "libgcc_s",
    "ld-linux", "libglib-2.0", "libgobject-2.0", "libgio-2.0"};

// The excerpt of `frames` (the writer's stack, the writer's own frame first and its entry point's
// next, both left out) that a screen line shows: each kept frame as "\n" + seven spaces + the
// frame, then "\n"; empty when no frame is kept.
std::string stackExcerpt(const std::vector<std::string>& frames);

// The file line of a record whose message has been masked and escaped. Built in `stack` when it
// fits and in `heap` otherwise, so that a typical line needs no allocation of its own.
std::string_view fileLine(ZkLogLevel level, std::string_view stamp, std::string_view labelText,
                          std::string_view text, std::span<char> stack, std::string& heap);

// The same line, built in `text` itself: the level, stamp and label go in front of it in place,
// the line break after it. For a text of megabytes, which is then not held twice.
void fileLineInPlace(ZkLogLevel level, std::string_view stamp, std::string_view labelText,
                     std::string& text);

// What a screen line shows besides the level and the message.
struct ScreenLineParts {
  bool onMainThread = true;
  // Seconds since the facility's start; none when it has no start time.
  std::optional<double> elapsed;
  std::string_view labelText;
  std::string_view origin;  // callerOrigin()
  std::string_view file;    // the source file's path
  int line = 0;
  std::string_view excerpt;  // stackExcerpt(), for errors and warnings
};
std::string screenLine(ZkLogLevel level, std::string_view text, const ScreenLineParts& parts);

}  // namespace tessary::log
