#include "host/HostServices.h"

#include "platform/Dispatch.h"

namespace tessary::host {

void HostExtensionContext::completeRequestReturningItems() {
  // A request ends once; a second ending changes nothing.
  if (state_ != State::open)
    return;
  state_ = State::completed;
  platform::mainQueue().stop();
}

void HostExtensionContext::cancelRequest(const platform::Error& error) {
  if (state_ != State::open)
    return;
  state_ = State::cancelled;
  cancelError_ = error;
  platform::mainQueue().stop();
}

}  // namespace tessary::host
