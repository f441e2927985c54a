#pragma once

#include <any>
#include <vector>

#include "platform/Error.h"

namespace tessary::platform {

// The share request an extension serves. Implemented by the host; all methods are called on the
// main thread. A request ends once, by completeRequest() or by cancelRequest().
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;

  // The request's items, in order; each is normally a platform::ExtensionItem.
  virtual std::vector<std::any> inputItems() const = 0;

  // Hands the request's items over to the extension, which then alone decides how long each is
  // kept: the context holds none of them afterwards, and inputItems() is empty. A post of many
  // files lets each provider go once its load has completed.
  virtual std::vector<std::any> takeInputItems() = 0;

  // Ends the request successfully, returning no items.
  virtual void completeRequestReturningItems() = 0;

  // Ends the request as failed with `error`; Error::userCancelled() when the user cancelled.
  virtual void cancelRequest(const Error& error) = 0;
};

}  // namespace tessary::platform
