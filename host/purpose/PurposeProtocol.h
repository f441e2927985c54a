#pragma once

// The conversation of KDE's Purpose framework with an external plugin program, and how its
// requests become a run of tessary-share. Purpose starts the program named by the package's
// contents/code/main.* with "--server SOCKET --pluginType TYPE --pluginPath PATH". The program
// connects to the local socket SOCKET and reads one line holding a byte count, then that many
// bytes: the job's input, a map encoded as CBOR. It answers with lines of compact JSON, each an
// object of the job's properties that changed ("percent", "output", "error", "errorText"), and
// the job ends when the program exits. A program that exits without having connected takes
// its host down with it, so the program connects before anything else.
//
// Pure functions: no file, socket or process is touched here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::purpose {

// KJob's error codes as Purpose's hosts read them: 1 is a cancel (KIO::ERR_USER_CANCELED,
// which Dolphin, Okular and Gwenview do not report as a failure), 100 the first code of a
// plugin's own.
inline constexpr int kErrorCancelled = 1;
inline constexpr int kErrorFailed = 100;

struct PluginCommandLine {
  std::string server;
  std::string pluginType;
  std::string pluginPath;
};

// The options Purpose passes, in any order, as "--name value" or "--name=value". Answers
// nothing when --server or --pluginType is missing or an argument is unknown.
[[nodiscard]] std::optional<PluginCommandLine> parsePluginCommandLine(
    const std::vector<std::string>& arguments);

// The longest input taken: the input of thousands of files is a few hundred kilobytes.
inline constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;

// The job's input as it arrives on the socket: a line holding the byte count in decimal digits,
// then that many bytes. Fed the bytes as they come, in pieces of any size; what follows the
// promised bytes is no part of the input. A count line that is not digits, is longer than 32
// bytes or promises more than kMaxInputBytes is refused.
class InputReader {
 public:
  enum class State { reading, complete, refused };

  // Takes the next bytes; once complete or refused, more bytes change nothing.
  State add(std::string_view bytes);
  [[nodiscard]] State state() const { return state_; }
  // The bytes after the count line, once complete.
  [[nodiscard]] std::string_view body() const { return body_; }

 private:
  State state_ = State::reading;
  bool counted_ = false;
  std::size_t expected_ = 0;
  std::string body_;  // the count line until it is read, then the input
};

// The job's input from the CBOR bytes after the count line; nothing unless it is a map.
[[nodiscard]] std::optional<nlohmann::json> decodeInput(std::string_view cbor);

// What to run: tessary-share's arguments after the program name, or why nothing can be run.
struct ShareInvocation {
  std::vector<std::string> arguments;
  std::string problem;
};

// "Export" and "ShareUrl" both bring "urls": local files as file: URLs, which become their
// paths, and links, which travel as given; tessary-share decides what is shared of them.
// "title", when there is one, titles the item. `progressFd` is where tessary-share reports.
[[nodiscard]] ShareInvocation shareInvocation(const std::string& pluginType,
                                              const nlohmann::json& input, int progressFd);

// The local path of a file: URL (percent-decoded; an empty or "localhost" host), or nothing.
// Purpose hands over Qt's display form of a URL, with spaces and "#" as they are in the name, so
// this reads it more leniently than platform::URL reads the command line's URLs.
[[nodiscard]] std::optional<std::string> localPathOfFileURL(std::string_view url);

// One answer line: the object in compact JSON and a line feed.
[[nodiscard]] std::string answerLine(const nlohmann::json& properties);

// The percentage of a progress line "STORED TOTAL" from tessary-share, or nothing when the line
// is not one.
[[nodiscard]] std::optional<int> percentOfProgressLine(std::string_view line);

// The answer lines for how tessary-share ended: `status` is its exit status, or 128 plus the
// signal that ended it; `standardOutput` ends with the package path when a package was made.
[[nodiscard]] std::string outcomeLines(int status, std::string_view standardOutput,
                                       std::string_view standardError);

}  // namespace tessary::purpose
