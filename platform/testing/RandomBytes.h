#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tessary::platform::testing {

// `size` bytes of every value, the same for the same `seed`: content no rule of text applies to.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

}  // namespace tessary::platform::testing
