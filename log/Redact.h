#pragma once

#include <string>
#include <string_view>

namespace zk {

// `text` with e-mail addresses, web tokens, values after credential key words and the account
// name in home-folder paths masked. Always valid UTF-8. Any thread.
std::string redact(std::string_view text);

}  // namespace zk
