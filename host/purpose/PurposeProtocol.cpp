/*
 * Turns a Purpose job into a tessary-share command line, and that program's results into answer
 * lines, with InputReader alone keeping state between calls. On the way in, the command line
 * yields the socket, InputReader cuts the counted bytes out of the stream, decodeInput makes them
 * a JSON object, and shareInvocation builds the arguments from it. On the way out,
 * percentOfProgressLine and outcomeLines interpret what the program wrote, and answerLine gives an
 * answer its form. Input that cannot be used shows as an empty optional, the refused state or a
 * filled `problem`.
 */
#include "host/purpose/PurposeProtocol.h"

#include <charconv>

namespace tessary::purpose {
namespace {

// The lines of `text`, without their line feeds and without empty ones.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty())
      out.push_back(line);
    // A last line without a line feed is kept too. The loop must stop here: npos + 1 wraps to 0,
    // so nothing would be removed and the same line would come round forever.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// What tessary-share said on standard error, as one text for the host to show.
std::string errorText(std::string_view standardError, std::string_view fallback) {
  std::string text;
  for (const std::string_view line : nonEmptyLines(standardError)) {
    if (!text.empty())
      text += '\n';
    text += line;
  }
  // Text made of nothing but line feeds counts as silence and gets the fallback.
  return text.empty() ? std::string(fallback) : text;
}

// Counts how deep the input nests, and stops the reading past kMaxInputDepth: the CBOR reader
// descends once per level on the stack, and a few hundred thousand levels overflow it.
constexpr std::size_t kMaxInputDepth = 64;

struct DepthCheck : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0;
  // Returning false makes the reader give up before it descends: level 64 passes, level 65 does
  // not.
  bool enter() { return ++depth <= kMaxInputDepth; }
  bool leave() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Malformed input ends the pass with false instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PluginCommandLine> parsePluginCommandLine(const std::vector<std::string>& arguments) {
  PluginCommandLine parsed;
  std::optional<std::string> server, type;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    // Only the first "=" splits, so "--pluginPath=/a=b" gives the value "/a=b".
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, even with leading dashes, and the
      // increment keeps it from being read as a name.
      value = arguments[++i];
    }
    if (!value)
      return std::nullopt;
    if (name == "--server")
      server = *value;
    else if (name == "--pluginType")
      type = *value;
    else if (name == "--pluginPath")
      parsed.pluginPath = *value;
    else
      return std::nullopt;
  }
  // An empty type gets through, to be turned down by shareInvocation, which can tell the host why.
  // Without a server there is no host to tell.
  if (!server || server->empty() || !type)
    return std::nullopt;
  parsed.server = *server;
  parsed.pluginType = *type;
  return parsed;
}

InputReader::State InputReader::add(std::string_view bytes) {
  if (state_ != State::reading)
    return state_;
  if (!counted_) {
    constexpr std::size_t kMaxCountLine = 32;
    const std::size_t newline = bytes.find('\n');
    body_.append(bytes.substr(0, newline));
    // Checked before looking for the line feed, so a sender that never ends its line is refused at
    // the 33rd byte instead of being collected without end.
    if (body_.size() > kMaxCountLine)
      return state_ = State::refused;
    if (newline == std::string_view::npos)
      return state_;
    const char* end = body_.data() + body_.size();
    const auto [last, error] = std::from_chars(body_.data(), end, expected_);
    // from_chars skips no white space and takes no sign for an unsigned type. It stops at the
    // first other character, so "3x" is caught by `last != end`, and a count too big for the type
    // by `error`.
    if (body_.empty() || error != std::errc() || last != end || expected_ > kMaxInputBytes)
      return state_ = State::refused;
    counted_ = true;
    // Grown as the bytes arrive: a count that promises much and delivers little costs little.
    body_.clear();
    // `newline` is an index into this piece, not into the whole line: after "12", the piece
    // "3\nabc" has it at 1, and "abc" is left as input.
    bytes.remove_prefix(newline + 1);
  }
  // The subtraction cannot wrap, because the body never grows past `expected_`. A count of 0
  // completes right here with no further bytes.
  body_.append(bytes.substr(0, expected_ - body_.size()));
  if (body_.size() == expected_)
    state_ = State::complete;
  return state_;
}

// Reads the bytes twice: a first pass that builds nothing and only measures the nesting, then the
// one that makes the value.
std::optional<nlohmann::json> decodeInput(std::string_view cbor) {
  // The library's own reader, as from_cbor uses it, which alone takes a handler for tags.
  DepthCheck check;
  using Reader = nlohmann::detail::binary_reader<
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string_view::const_iterator>,
      DepthCheck>;
  Reader reader(nlohmann::detail::input_adapter(cbor.begin(), cbor.end()),
                nlohmann::detail::input_format_t::cbor);
  if (!reader.sax_parse(nlohmann::detail::input_format_t::cbor, &check, /*strict=*/true,
                        nlohmann::json::cbor_tag_handler_t::ignore))
    return std::nullopt;
  // Reached only when the depth is known to be bounded. The strictness and tag handling match the
  // first pass, so both judge the same bytes alike; a failure shows as a discarded value.
  nlohmann::json input = nlohmann::json::from_cbor(cbor.begin(), cbor.end(), /*strict=*/true,
                                                   /*allow_exceptions=*/false,
                                                   nlohmann::json::cbor_tag_handler_t::ignore);
  if (input.is_discarded() || !input.is_object())
    return std::nullopt;
  return input;
}

std::optional<std::string> localPathOfFileURL(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size() || url.substr(0, 5) != "file:")
    return std::nullopt;
  std::string_view rest;
  if (url.substr(0, scheme.size()) == scheme) {
    rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
      return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // Another machine's file has no local path; shareInvocation then passes the URL on unchanged.
    if (!host.empty() && host != "localhost")
      return std::nullopt;
    rest.remove_prefix(slash);
  } else {
    rest = url.substr(5);
    if (!rest.starts_with('/') || rest.starts_with("//"))
      return std::nullopt;
  }
  // A query or fragment is no part of a file's name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A "%" without two hex digits after it stands for itself, as in "100%.pdf". With them, "%C3"
    // becomes 12 * 16 + 3 = 195, one byte of the name.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // Looked for after decoding, since "%00" only becomes a NUL there, and a NUL would cut the path
  // short once it is passed on as a C string.
  if (path.find('\0') != std::string::npos)
    return std::nullopt;
  return path;
}

ShareInvocation shareInvocation(const std::string& pluginType, const nlohmann::json& input,
                                int progressFd) {
  if (pluginType != "Export" && pluginType != "ShareUrl")
    return {{}, "Tessary does not take a share of the type \"" + pluginType + "\""};
  const auto urls = input.find("urls");
  if (urls == input.end() || !urls->is_array() || urls->empty())
    return {{}, "Purpose gave no urls to share"};
  ShareInvocation invocation;
  invocation.arguments = {"--progress-fd", std::to_string(progressFd)};
  // The type is tested before get_ref, which throws on a mismatch. A title that is empty or not
  // text is left out and the share goes on.
  if (const auto title = input.find("title");
      title != input.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
    invocation.arguments.insert(invocation.arguments.end(), {"--title", title->get<std::string>()});
  invocation.arguments.emplace_back("--");
  for (const auto& url : *urls) {
    // One such entry gives up the whole share, dropping the arguments gathered so far.
    if (!url.is_string())
      return {{}, "Purpose gave a url that is not text"};
    const std::string& text = url.get_ref<const std::string&>();
    invocation.arguments.push_back(localPathOfFileURL(text).value_or(text));
  }
  return invocation;
}

// Line feeds inside strings are escaped by the JSON form, so an answer stays on a single line.
std::string answerLine(const nlohmann::json& properties) {
  // Text that is not UTF-8 (a file name, say) is replaced rather than refused.
  return properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::optional<int> percentOfProgressLine(std::string_view line) {
  std::uint64_t stored = 0, total = 0;
  const char* end = line.data() + line.size();
  auto [afterStored, storedError] = std::from_chars(line.data(), end, stored);
  // The end is tested before the dereference: for "5" the number runs up to the end and there is
  // no character left to look at.
  if (storedError != std::errc() || afterStored == end || *afterStored != ' ')
    return std::nullopt;
  auto [afterTotal, totalError] = std::from_chars(afterStored + 1, end, total);
  if (totalError != std::errc() || afterTotal != end || stored > total)
    return std::nullopt;
  // Nothing to store counts as done, and the division below needs a total other than 0.
  if (total == 0)
    return 100;
  // Rounds down, so 199 of 200 gives 99.
  return static_cast<int>(stored * 100 / total);
}

std::string outcomeLines(int status, std::string_view standardOutput,
                         std::string_view standardError) {
  // Only the last non-empty line can name the package; log lines may come before it, but not
  // after.
  const auto out = nonEmptyLines(standardOutput);
  std::string package;
  if (!out.empty() && out.back().ends_with(".tessary-package"))
    package = std::string(out.back());
  std::string lines;
  // The package is the outcome also when it was not completely handed over: it stays, and
  // whoever looks at the job's output can find it.
  if (!package.empty())
    lines += answerLine({{"output", {{"package", package}}}});
  if (status == 0 && !package.empty())
    return lines;
  if (status == 3)
    return lines + answerLine({{"error", kErrorCancelled},
                               {"errorText", errorText(standardError, "Sharing was cancelled")}});
  // A status of 137 reads as signal 9, 137 - 128.
  std::string fallback = status > 128
                             ? "tessary-share ended with signal " + std::to_string(status - 128)
                             : "tessary-share ended with status " + std::to_string(status);
  if (status == 0)
    fallback = "tessary-share named no package";
  // Status 0 gets this far only without a package, and then the fixed text is used even if
  // standard error held something.
  return lines +
         answerLine({{"error", kErrorFailed},
                     {"errorText", status == 0 ? fallback : errorText(standardError, fallback)}});
}

}  // namespace tessary::purpose
