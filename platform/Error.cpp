/*
 * Builds errors for cancellation and for errno values, and formats an error's three parts as one
 * log line.
 */
#include "platform/Error.h"

#include <cstring>

namespace tessary::platform {

std::string Error::description() const {
  std::string text = "Error Domain=";
  text += domain;
  text += " Code=";
  text += std::to_string(code);
  text += " \"";
  // Goes in unescaped: quotes inside the message appear as they are.
  text += message;
  text += '"';
  return text;
}

Error Error::userCancelled() {
  return Error{std::string(kCocoaErrorDomain), kUserCancelledErrorCode,
               "The operation was cancelled."};
}

Error Error::posix(int errnum, std::string_view context) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not point into `buffer`.
  const char* reason = strerror_r(errnum, buffer, sizeof buffer);
  std::string message(context);
  // An empty context yields the system's text alone, without a leading ": ".
  if (!message.empty())
    message += ": ";
  // Copies the text, as `reason` may point into `buffer`, which is gone after the return.
  message += reason;
  return Error{std::string(kPosixErrorDomain), errnum, std::move(message)};
}

}  // namespace tessary::platform
