/*
 * Answers loads for a shared link by posting each completion to the global queue, refusals
 * included, so callers get every answer the same way. The conformance check that callers can query
 * also decides whether loadItem delivers the URL or an error.
 */
#include "desktop/LinkItemProvider.h"

#include <utility>

#include "desktop/UniformType.h"
#include "platform/Dispatch.h"

namespace tessary::desktop {

using platform::globalQueue;
using platform::unavailableCoercionError;
using platform::URL;

std::shared_ptr<LinkItemProvider> LinkItemProvider::fromText(std::string_view text) {
  // Parsing is the only check on the text; whatever it accepts becomes a link.
  auto url = URL::parse(text);
  if (!url)
    return nullptr;
  return std::make_shared<LinkItemProvider>(std::move(*url));
}

std::vector<std::string> LinkItemProvider::registeredTypeIdentifiers() const {
  return {UniformType::url().identifier()};
}

bool LinkItemProvider::hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const {
  return conforms(UniformType::url().identifier(), typeIdentifier);
}

void LinkItemProvider::loadFileRepresentation(const std::string& typeIdentifier,
                                              FileCompletion completion) {
  globalQueue().async([completion = std::move(completion), typeIdentifier] {
    completion(std::nullopt, unavailableCoercionError(typeIdentifier));
  });
}

void LinkItemProvider::loadItem(const std::string& typeIdentifier, ItemCompletion completion) {
  if (!hasItemConformingToTypeIdentifier(typeIdentifier)) {
    globalQueue().async([completion = std::move(completion), typeIdentifier] {
      completion(std::any(), unavailableCoercionError(typeIdentifier));
    });
    return;
  }
  // The task captures a copy of the URL rather than this, so it stays valid if the provider is
  // destroyed before it runs.
  globalQueue().async([completion = std::move(completion), url = url_] {
    completion(std::any(url), std::nullopt);
  });
}

}  // namespace tessary::desktop
