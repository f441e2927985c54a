#include "host/PostReport.h"

#include "host/Attachments.h"
#include "host/ShareArguments.h"

namespace tessary::host {
namespace {

// Messages quote paths and names as they came, and standard error is often a terminal: control
// characters in a file name must not reach it.
void say(PostReport& report, const std::string& message) {
  report.standardError += "tessary-share: " + printable(message) + "\n";
}

std::string listed(const std::vector<platform::Path>& folders) {
  std::string out;
  for (const auto& folder : folders)
    out += (out.empty() ? "" : ", ") + folder.string();
  return out;
}

}  // namespace

PostReport reportPost(const PostObservations& observed) {
  PostReport report;
  if (observed.cancelled) {
    report.status = kExitCancelled;
    return report;
  }
  report.status = kExitNotHandedOver;
  if (!observed.outcome) {
    say(report, "the extension ended the request without saying how the post went");
    return report;
  }
  const extension::PostOutcome& outcome = *observed.outcome;

  if (outcome.directoryFailure) {
    const auto& failure = *outcome.directoryFailure;
    if (failure.step == extension::PostOutcome::Step::filesFolder && outcome.package) {
      say(report, "the package's \"Files\" folder could not be made: " + failure.error.message +
                      "; the empty package stays at " + outcome.package->string());
    } else {
      say(report, "the package could not be made in " + observed.temporaryDirectory.string() +
                      ": " + failure.error.message);
    }
    return report;
  }
  if (!outcome.package) {
    say(report, "the package could not be made in " + observed.temporaryDirectory.string());
    return report;
  }

  const bool launched = outcome.launched.value_or(false);
  if (outcome.lookupError) {
    say(report, "the Tessary application could not be looked up: " + outcome.lookupError->message +
                    "; the package stays in place");
  } else if (!outcome.applicationFound) {
    const std::string entry = outcome.applicationIdentifier + ".desktop";
    // The desktop ignores an entry whose program is missing, as if there were no entry.
    say(report,
        "no Tessary application is installed: there is no desktop entry \"" + entry +
            "\" whose program exists in " + listed(observed.applicationFolders) +
            "; install the Tessary application, or put its desktop entry \"" + entry + "\" into " +
            (observed.applicationFolders.empty() ? std::string("the applications folder")
                                                 : observed.applicationFolders.front().string()) +
            "; the package stays in place");
  } else if (!launched) {
    say(report, "the Tessary application could not be started" +
                    (outcome.launchError ? ": " + outcome.launchError->message : std::string()) +
                    "; the package stays in place");
  } else {
    report.status = kExitHandedOver;
  }

  // A package that lacks a file or its manifest was not handed over as asked: a caller that
  // trusts status 0 may well delete what it shared.
  for (const auto& file : outcome.unstoredFiles) {
    say(report, "\"" + file.name + "\" was not stored: " + file.error.message);
    report.status = kExitNotHandedOver;
  }
  if (outcome.manifestError) {
    say(report, "the manifest could not be written: " + outcome.manifestError->message);
    report.status = kExitNotHandedOver;
  }
  if (report.status == kExitNotHandedOver && launched)
    say(report, "the package was handed over to the Tessary application incomplete");
  report.standardOutput = outcome.package->string() + "\n";
  return report;
}

}  // namespace tessary::host
