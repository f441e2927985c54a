#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// The error domains this layer reports in. The names are the ones the extension's log lines and
// its callers already know.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr long kUserCancelledErrorCode = 3072;

// An error as the rest of the system sees it: where it comes from (domain), a number within that
// domain (code) and a sentence a person can read (message). Plain value; safe to copy across
// threads.
struct Error {
  std::string domain;
  long code = 0;
  std::string message;

  // The message alone, as shown to a user.
  const std::string& localizedDescription() const { return message; }

  // The full description with all three parts, for log lines:
  //   Error Domain=NSPOSIXErrorDomain Code=28 "No space left on device"
  std::string description() const;

  // Predicates, so that callers never compare domains and codes by hand.
  bool is(std::string_view inDomain, long inCode) const {
    return code == inCode && domain == inDomain;
  }
  // In the POSIX domain with errno value `errnum` (ENOENT, ENOSPC, ...).
  bool isPosix(int errnum) const { return is(kPosixErrorDomain, errnum); }
  bool isUserCancelled() const { return is(kCocoaErrorDomain, kUserCancelledErrorCode); }

  // The error a share request is cancelled with when the user presses Cancel.
  static Error userCancelled();

  // An error in the POSIX domain for errno value `errnum`. The message is `context` followed by
  // ": " and the system's text for the error, for example
  //   copying "report.pdf" to "Files": No space left on device
  static Error posix(int errnum, std::string_view context);

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tessary::platform
