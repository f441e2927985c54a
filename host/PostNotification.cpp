/*
 * Maps the end of a run to the outcome its notification shows. For a post, the report's exit
 * status decides first, then the observations, and what remains is not handed over, with a cause
 * cut from standard error. A run refused before its post has only its text, from which all lines
 * with content are kept.
 */
#include "host/PostNotification.h"

#include <string_view>

#include "host/ShareArguments.h"

namespace tessary::host {
namespace {

constexpr std::string_view kPrefix = "tessary-share: ";

// A line of standard error without its "tessary-share: ".
std::string_view withoutName(std::string_view line) {
  if (line.starts_with(kPrefix))
    line.remove_prefix(kPrefix.size());
  return line;
}

// The first line of `standardError` without its "tessary-share: " and line break.
std::string firstSentence(std::string_view standardError) {
  return std::string(withoutName(standardError.substr(0, standardError.find('\n'))));
}

}  // namespace

notify::Outcome notificationOutcome(const PostObservations& observed, const PostReport& report,
                                    SharedCounts shared) {
  if (report.status == kExitHandedOver)
    return notify::HandedOver{.files = shared.files, .links = shared.links};
  // Started on the package, but the package lacks something.
  if (observed.outcome && observed.outcome->launched.value_or(false) &&
      (!observed.outcome->unstoredFiles.empty() || observed.outcome->manifestError)) {
    notify::HandedOverIncomplete incomplete{.manifestMissing =
                                                observed.outcome->manifestError.has_value()};
    for (const auto& file : observed.outcome->unstoredFiles)
      incomplete.notStored.push_back(file.name);
    return incomplete;
  }
  return notify::NotHandedOver{.cause = firstSentence(report.standardError)};
}

notify::Outcome refusalOutcome(std::string_view standardError) {
  std::string cause;
  while (!standardError.empty()) {
    const std::size_t end = standardError.find('\n');
    const std::string_view line = withoutName(standardError.substr(0, end));
    // Without a line break `end` is npos, and end + 1 would wrap to 0, remove nothing and loop for
    // ever.
    standardError.remove_prefix(end == std::string_view::npos ? standardError.size() : end + 1);
    // "tessary-share: a\n\nb\n" gives "a\nb": blank lines add no break.
    if (line.empty())
      continue;
    cause += (cause.empty() ? "" : "\n") + std::string(line);
  }
  return notify::NotHandedOver{.cause = std::move(cause)};
}

}  // namespace tessary::host
