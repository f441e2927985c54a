#pragma once

#include <string>
#include <string_view>

namespace zk {

// What redact() must produce, computed the slow and obvious way: ICU's regular expressions with
// the three patterns as written for ICU, each applied with RegexMatcher::replaceAll in turn, then
// the home-folder rule on ICU strings. Quadratic on some inputs, so for tests, the fuzzer and
// benchmarks only. Any thread.
std::string redactWithIcu(std::string_view text);

}  // namespace zk
