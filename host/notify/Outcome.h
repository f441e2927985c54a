#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace tessary::notify {

// How a post ended, as tessary-share reports it on standard error and in its exit status.

// Everything was stored and the application was started on the package.
struct HandedOver {
  std::size_t files = 0;
  std::size_t links = 0;
};

// The application did not get the package. `cause` is the sentence printed on standard error.
struct NotHandedOver {
  std::string cause{};
};

// The application was started on a package that lacks some of what was shared.
struct HandedOverIncomplete {
  // The names of the files that could not be stored, in the order they were shared.
  std::vector<std::string> notStored{};
  bool manifestMissing = false;
};

using Outcome = std::variant<HandedOver, NotHandedOver, HandedOverIncomplete>;

}  // namespace tessary::notify
