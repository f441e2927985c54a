#pragma once

#include <cstdint>

namespace tessary::log::testing {

// Caps the regular-expression engine's work per match attempt in redact(), on every thread, for
// later calls; 0 restores the engine's default. No real input reaches the default cap, so only a
// test can make the engine give up.
void setRedactMatchLimit(std::uint32_t limit);

}  // namespace tessary::log::testing
