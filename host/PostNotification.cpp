#include "host/PostNotification.h"

#include <string_view>

#include "host/ShareArguments.h"

namespace tessary::host {
namespace {

// The first line of `standardError` without its "tessary-share: " and line break.
std::string firstSentence(std::string_view standardError) {
  constexpr std::string_view kPrefix = "tessary-share: ";
  std::string_view line = standardError.substr(0, standardError.find('\n'));
  if (line.starts_with(kPrefix))
    line.remove_prefix(kPrefix.size());
  return std::string(line);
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

}  // namespace tessary::host
