#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ItemProvider.h"
#include "platform/URL.h"

namespace tessary::desktop {

// A shared link: a URL of any scheme (https, mailto, ...), registered as public.url. Its object
// form is the URL itself; it has no file form and no suggested name. Loads complete on the global
// queue.
class LinkItemProvider final : public platform::ItemProvider {
 public:
  explicit LinkItemProvider(platform::URL url) : url_(std::move(url)) {}

  // A provider for `text` when it starts with a URL scheme; null otherwise.
  static std::shared_ptr<LinkItemProvider> fromText(std::string_view text);

  const platform::URL& url() const { return url_; }

  std::vector<std::string> registeredTypeIdentifiers() const override;
  bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const override;
  std::optional<std::string> suggestedName() const override { return std::nullopt; }

  // Always fails with the unavailable-coercion error: a link is not a file.
  void loadFileRepresentation(const std::string& typeIdentifier,
                              FileCompletion completion) override;

  // The URL, as a platform::URL, for public.url and the types it conforms to; an empty item and
  // the unavailable-coercion error for any other type.
  void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override;

 private:
  platform::URL url_;
};

}  // namespace tessary::desktop
