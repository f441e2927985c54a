#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/URL.h"

namespace tessary::platform {

// The error a provider answers with when asked for a type it cannot deliver.
inline constexpr std::string_view kItemProviderErrorDomain = "NSItemProviderErrorDomain";
inline constexpr long kItemProviderUnavailableCoercionErrorCode = -1000;
inline Error unavailableCoercionError(std::string_view typeIdentifier) {
  return Error{std::string(kItemProviderErrorDomain), kItemProviderUnavailableCoercionErrorCode,
               "Cannot load representation of type " + std::string(typeIdentifier)};
}

// One shared attachment, able to deliver its content in one or more uniform types. The queries
// answer from what the provider declared and never load anything. All methods may be called from
// any thread.
class ItemProvider {
 public:
  virtual ~ItemProvider() = default;

  // The type identifiers the provider offers, most faithful first.
  virtual std::vector<std::string> registeredTypeIdentifiers() const = 0;

  // Whether the provider offers `typeIdentifier` or a type that conforms to it.
  virtual bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const = 0;

  // A file name a person would recognise the content by, or none.
  virtual std::optional<std::string> suggestedName() const = 0;

  using FileCompletion =
      std::function<void(std::optional<URL> fileURL, std::optional<Error> error)>;
  // Loads the content as a local file. Returns at once; calls `completion` exactly once, later,
  // on a background thread, with the file's URL or an error (or, from a faulty provider, neither
  // or both).
  virtual void loadFileRepresentation(const std::string& typeIdentifier,
                                      FileCompletion completion) = 0;

  using ItemCompletion = std::function<void(std::any item, std::optional<Error> error)>;
  // Loads the content as an object: a platform::URL, a std::string, or anything else; an empty
  // std::any when there is none. Returns at once; calls `completion` exactly once, later, on a
  // background thread.
  virtual void loadItem(const std::string& typeIdentifier, ItemCompletion completion) = 0;
};

}  // namespace tessary::platform
