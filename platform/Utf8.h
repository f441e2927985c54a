#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD. A sequence is replaced as one unit
// when it is a maximal prefix of a well-formed sequence, and byte by byte otherwise: the Unicode
// Standard's recommended practice, which ICU's converters follow. Valid text comes back unchanged.
std::string makeValidUtf8(std::string_view text);

}  // namespace tessary::platform
