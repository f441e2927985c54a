#pragma once

#include <string>
#include <string_view>

namespace tessary::log {

// What redact() must produce, computed the slow and obvious way: ICU's regular expressions with
// the three patterns as written for ICU, each applied with RegexMatcher::replaceAll in turn, then
// the home-folder rules on ICU strings. Quadratic on some inputs, so for tests, the fuzzer and
// benchmarks only. Any thread.
std::string redactWithIcu(std::string_view text, std::string_view homeFolder);

// The patterns as ICU takes them.
inline constexpr char kIcuEmailPattern[] = R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";
inline constexpr char kIcuTokenPattern[] =
    R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})";
// A key word, separators, and a value that ends where another key word with separators and a
// value begins (it is empty when that follows the separators directly).
inline constexpr char kIcuSecretPattern[] =
    R"((?i)(bearer|token|api[_-]?key|password|secret|credential)[\s:="']+)"
    R"((?:(?:(?!(?:bearer|token|api[_-]?key|password|secret|credential)[\s:="']+\S)\S)+)"
    R"(|(?=(?:bearer|token|api[_-]?key|password|secret|credential)[\s:="']+\S)))";

}  // namespace tessary::log
