// Differential fuzzer: tessary::log::redact() must give ICU's answer (tessary::log::redactWithIcu)
// on every input, for a home folder that both home-folder rules apply to, and aborts on the first
// difference. Inputs are capped at 64 bytes, since the reference engine is quadratic.
//
// Built and run by scripts/fuzz (FUZZ_TARGETS=redact), with the seeds in fuzz/corpus/redact/.
//
// An input whose first byte is below 0x80 is taken byte for byte after that byte. Otherwise each
// later byte below kFragments' size stands for a fragment (a key word, "eyJ", a run of ten
// base64url letters, a Unicode space, a letter that folds case, a home-folder path) and every
// other byte for itself, so that near misses of every pattern are a few mutations apart.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/Redact.h"
#include "log/RedactIcu.h"

namespace {

constexpr std::string_view kFragments[] = {
    "password",     "token",   "bearer", "secret",      "credential", "api_key",
    "apikey",       "api-key", "eyJ",    "abcdefghij",  "@",          ".",
    "com",          " ",       ": ",
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE3\x80\x80",  // U+3000 ideographic space
    "\xC2\x85",      // U+0085 next line
    "\xE1\xA0\x8E",  // U+180E, not white space any more
    "\xC3\x9F",      // U+00DF sharp s, folds to "ss"
    "\xC5\xBF",      // U+017F long s
    "\xE2\x84\xAA",  // U+212A Kelvin sign
    "\xC4\xB0",      // U+0130 capital I with dot
    "\xC4\xB1",      // U+0131 dotless i
    "/Users/demo/", "/Users/", "x@y.zz", "/home/demo/", "/home/",
};
// Both home-folder rules apply to it, each to a text of its own.
constexpr std::string_view kHomeFolder = "/home/demo";

constexpr std::size_t kFragmentCount = sizeof kFragments / sizeof kFragments[0];

std::string textFrom(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return {};
  const char* bytes = reinterpret_cast<const char*>(data);
  if (data[0] < 0x80)
    return std::string(bytes + 1, size - 1);
  std::string text;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] < kFragmentCount)
      text += kFragments[data[i]];
    else
      text += bytes[i];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64)
    return 0;
  const std::string text = textFrom(data, size);
  const std::string ours = tessary::log::redact(text, kHomeFolder);
  const std::string reference = tessary::log::redactWithIcu(text, kHomeFolder);
  if (ours != reference) {
    std::fprintf(stderr, "input:     \"%s\"\nredact:    \"%s\"\nreference: \"%s\"\n", text.c_str(),
                 ours.c_str(), reference.c_str());
    abort();
  }
  return 0;
}
