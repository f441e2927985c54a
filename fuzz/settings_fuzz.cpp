// The settings file on any bytes: UserDefaults::settingsIn must answer every file, never crash,
// throw or run out of stack, and what it takes is one object whose members are all plain values.
// A nested file is refused before any parser sees it, so a file of a million brackets costs
// neither a parser's stack nor that of the objects' destructors: the seed corpus holds such files,
// and a run with a small stack (ulimit -s) shows a refusal that recursed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/UserDefaults.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view content) {
  std::fprintf(stderr, "settingsIn: %s\n  content: \"%.*s\"\n", what,
               static_cast<int>(content.size() > 400 ? 400 : content.size()), content.data());
  std::abort();
}

void check(std::string_view content) {
  const auto settings = tessary::platform::UserDefaults::settingsIn(content);
  if (!settings) {
    if (settings.error().message.empty())
      fail("refused without a reason", content);
    return;
  }
  if (!settings->is_object())
    fail("the settings are not an object", content);
  for (const auto& [key, value] : settings->items()) {
    if (value.is_structured())
      fail("a setting holds an array or an object", content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
