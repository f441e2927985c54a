#include "log/Redact.h"

#include "platform/Utf8.h"

namespace zk {

std::string redact(std::string_view text) { return platform::makeValidUtf8(text); }

}  // namespace zk
