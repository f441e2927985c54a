#include "log/RedactIcu.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

#include "platform/Env.h"

namespace zk {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

const icu::RegexPattern& compiled(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexPattern* compiled = icu::RegexPattern::compile(fromUtf8(pattern), 0, status);
  if (U_FAILURE(status))
    std::abort();
  return *compiled;  // kept for the life of the process
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const char* replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  icu::UnicodeString result = matcher->replaceAll(fromUtf8(replacement), status);
  if (U_FAILURE(status))
    std::abort();
  return result;
}

}  // namespace

std::string redactWithIcu(std::string_view text) {
  static const icu::RegexPattern& email =
      compiled(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  static const icu::RegexPattern& token =
      compiled(R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})");
  static const icu::RegexPattern& secret =
      compiled(R"((?i)(bearer|token|api[_-]?key|password|secret|credential)[\s:="']+\S+)");

  icu::UnicodeString result = fromUtf8(text);
  result = replaceAll(email, result, "<email>");
  result = replaceAll(token, result, "<token>");
  result = replaceAll(secret, result, "$1=<redacted>");

  const icu::UnicodeString home = fromUtf8(platform::Env::Default().homeDirectory().string());
  const icu::UnicodeString name = home.tempSubString(home.lastIndexOf(u'/') + 1);
  if (!name.isEmpty())
    result.findAndReplace(icu::UnicodeString(u"/Users/") + name + u"/", u"/Users/<user>/");

  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace zk
