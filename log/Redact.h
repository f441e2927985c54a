#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::log {

// `text` with e-mail addresses, web tokens, values after credential key words and the account
// name in home-folder paths masked. `homeFolder` is the current user's home folder: its last
// component is masked in "/Users/<name>/", and the folder itself, as in "/home/alice/", becomes
// "/home/<user>/". Always valid UTF-8. Any thread.
//
// Ill-formed UTF-8 is repaired first (each ill-formed sequence becomes U+FFFD), so a stray byte
// can never keep a credential after it from being seen. Should the regular-expression engine
// ever give up on a text, the part it could not examine is replaced by kRedactWithheld rather
// than passed on unmasked.
std::string redact(std::string_view text, std::string_view homeFolder);

// redact(text), appended to `out`: for callers that build a longer text around it.
void redactAppend(std::string& out, std::string_view text, std::string_view homeFolder);

// redact(text) without a copy where it can be had: `text` itself when no rule changes it, else the
// masked text, kept in `storage`. Most log lines come back as they are, so this is the form for
// the record writer, which copies the text into its line anyway.
std::string_view redact(std::string_view text, std::string_view homeFolder, std::string& storage);

// Whether redact() looks at the home folder for `text` at all, so that a caller can skip asking
// for it: only a text with a "/" can hold a home-folder path.
bool redactReadsHomeFolder(std::string_view text);

// Stands in for text that redact() could not examine.
inline constexpr std::string_view kRedactWithheld = "<withheld>";

// For tests only: caps the regular-expression engine's work per match attempt in redact(), on
// every thread, for later calls; 0 restores the engine's default. No real input reaches the
// default cap, so only a test can make the engine give up.
void setRedactMatchLimitForTesting(std::uint32_t limit);

}  // namespace tessary::log
