/*
 * Builds the program's exit status and its texts from the observations of one post. Cancelling, a
 * missing outcome and a package that could not be made each end the decision early, without a path
 * for standard output. After them the status is 1 until a launch raises it to 0, and an unstored
 * file or a failed manifest lowers it again. Messages pass through told, which translates and
 * fills in the values, and then through say, which makes them printable and appends them.
 */
#include "host/PostReport.h"

#include <libintl.h>

#include "desktop/Placeholders.h"
#include "host/Attachments.h"
#include "host/ShareArguments.h"

namespace tessary::host {
namespace {

// Messages quote paths and names as they came, and standard error is often a terminal: control
// characters in a file name must not reach it.
void say(PostReport& report, const std::string& message) {
  // The line break is added after printable has run over the filled-in message, so the replacement
  // of control characters does not touch it.
  report.standardError += "tessary-share: " + printable(message) + "\n";
}

// Translated, and with each "{name}" of `values` replaced.
std::string told(const char* text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values = {}) {
  // The lookup uses the constant text with its "{name}" marks still in it, since a filled-in
  // sentence would match no catalogue entry. Without a translation dgettext returns the text
  // itself.
  std::string out = ::dgettext("tessary-share", text);
  for (const auto& [name, value] : values)
    out = desktop::substitute(std::move(out), name, value);
  return out;
}

// Joins the folders in their given order: "/a" and "/b" give "/a, /b", and no folders give an
// empty string.
std::string listed(const std::vector<platform::Path>& folders) {
  std::string out;
  for (const auto& folder : folders)
    out += (out.empty() ? "" : ", ") + folder.string();
  return out;
}

}  // namespace

PostReport reportPost(const PostObservations& observed) {
  PostReport report;
  // Tested before the outcome, so that a cancelled post, which may have none, ends silently
  // instead of being reported as a failure.
  if (observed.cancelled) {
    report.status = kExitCancelled;
    return report;
  }
  report.status = kExitNotHandedOver;
  if (!observed.outcome) {
    say(report, told("the extension ended the request without saying how the post went"));
    return report;
  }
  const extension::PostOutcome& outcome = *observed.outcome;

  if (outcome.directoryFailure) {
    const auto& failure = *outcome.directoryFailure;
    if (failure.step == extension::PostOutcome::Step::filesFolder && outcome.package) {
      say(report,
          told("the package's \"Files\" folder could not be made: {error}; the empty "
               "package stays at {path}",
               {{"{error}", failure.error.message}, {"{path}", outcome.package->string()}}));
    } else {
      say(report, told("the package could not be made in {folder}: {error}",
                       {{"{folder}", observed.temporaryDirectory.string()},
                        {"{error}", failure.error.message}}));
    }
    // Standard output stays empty here even when an empty package exists, because a caller takes a
    // printed path for a package that can be read.
    return report;
  }
  if (!outcome.package) {
    say(report, told("the package could not be made in {folder}",
                     {{"{folder}", observed.temporaryDirectory.string()}}));
    return report;
  }

  // An unset value means that no launch was reported, and counts as not launched.
  const bool launched = outcome.launched.value_or(false);
  // Comes before the test of applicationFound: after a failed lookup, that flag cannot show that
  // no application is installed.
  if (outcome.lookupError) {
    say(report, told("the Tessary application could not be looked up: {error}; the package stays "
                     "in place",
                     {{"{error}", outcome.lookupError->message}}));
  } else if (!outcome.applicationFound) {
    const std::string entry = outcome.applicationIdentifier + ".desktop";
    // The desktop ignores an entry whose program is missing, as if there were no entry.
    say(report, told("no Tessary application is installed: there is no desktop entry \"{entry}\" "
                     "whose program exists in {folders}; install the Tessary application, or put "
                     "its desktop entry \"{entry}\" into {folder}; the package stays in place",
                     {{"{entry}", entry},
                      {"{folders}", listed(observed.applicationFolders)},
                      {"{folder}", observed.applicationFolders.empty()
                                       ? told("the applications folder")
                                       : observed.applicationFolders.front().string()}}));
  } else if (!launched) {
    say(report, outcome.launchError
                    ? told("the Tessary application could not be started: {error}; the package "
                           "stays in place",
                           {{"{error}", outcome.launchError->message}})
                    : told("the Tessary application could not be started; the package stays in "
                           "place"));
  } else {
    report.status = kExitHandedOver;
  }

  // A package that lacks a file or its manifest was not handed over as asked: a caller that
  // trusts status 0 may well delete what it shared.
  for (const auto& file : outcome.unstoredFiles) {
    say(report, told("\"{name}\" was not stored: {error}",
                     {{"{name}", file.name}, {"{error}", file.error.message}}));
    report.status = kExitNotHandedOver;
  }
  if (outcome.manifestError) {
    say(report, told("the manifest could not be written: {error}",
                     {{"{error}", outcome.manifestError->message}}));
    report.status = kExitNotHandedOver;
  }
  // Needs both conditions: an unstored file after a launch takes the status from 0 back to 1 and
  // adds this line, while without a launch nothing was handed over.
  if (report.status == kExitNotHandedOver && launched)
    say(report, told("the package was handed over to the Tessary application incomplete"));
  // The package is known to be set, as the return above took the other case. Its path is printed
  // with status 1 too, so that the caller can find what stays in place.
  report.standardOutput = outcome.package->string() + "\n";
  return report;
}

}  // namespace tessary::host
