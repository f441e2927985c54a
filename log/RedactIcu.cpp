#include "log/RedactIcu.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace tessary::log {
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

std::string redactWithIcu(std::string_view text, std::string_view homeFolder) {
  static const icu::RegexPattern& email = compiled(kIcuEmailPattern);
  static const icu::RegexPattern& token = compiled(kIcuTokenPattern);
  static const icu::RegexPattern& secret = compiled(kIcuSecretPattern);

  icu::UnicodeString result = fromUtf8(text);
  result = replaceAll(email, result, "<email>");
  result = replaceAll(token, result, "<token>");
  result = replaceAll(secret, result, "$1=<redacted>");

  icu::UnicodeString home = fromUtf8(homeFolder);
  const icu::UnicodeString name = home.tempSubString(home.lastIndexOf(u'/') + 1);
  if (!name.isEmpty())
    result.findAndReplace(icu::UnicodeString(u"/Users/") + name + u"/", u"/Users/<user>/");
  // The home folder itself, less trailing "/", when it is an absolute path other than the root.
  while (home.endsWith(u"/"))
    home.truncate(home.length() - 1);
  if (home.startsWith(u"/")) {
    result.findAndReplace(home + u"/",
                          icu::UnicodeString(home, 0, home.lastIndexOf(u'/') + 1) + u"<user>/");
  }

  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace tessary::log
