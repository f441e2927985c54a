#pragma once

#include <string>
#include <string_view>

namespace tessary::desktop {

// Translations name their values ("{count}") instead of using printf directives, so that a
// faulty translation can at worst show a placeholder, never read a wrong argument. Replaces every
// `placeholder` in `text` with `value`; a value that holds the placeholder is not read again.
inline std::string substitute(std::string text, std::string_view placeholder,
                              std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace tessary::desktop
