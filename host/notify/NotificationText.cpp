#include "host/notify/NotificationText.h"

#include <libintl.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "desktop/Placeholders.h"

namespace tessary::notify {
namespace {

// At most this many names are listed; a notification with hundreds of lines helps nobody, and
// standard error has them all.
constexpr std::size_t kListedNames = 5;

const char* translated(const char* text) {
  return ::dgettext(kTextDomain, text);
}

using desktop::substitute;

// The singular or plural text for `n`, translated, with {count} replaced by `n`.
std::string counted(const char* singular, const char* plural, std::size_t n) {
  return substitute(::dngettext(kTextDomain, singular, plural, static_cast<unsigned long>(n)),
                    "{count}", std::to_string(n));
}

// A file name as one line of a body: control characters (a newline in a name, say) would break
// the layout, so each becomes U+FFFD.
std::string displayName(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      shown += "\xef\xbf\xbd";
    else
      shown += c;
  }
  return "\xe2\x80\x9c" + shown + "\xe2\x80\x9d";
}

NotificationText textFor(const HandedOver& outcome) {
  const std::size_t total = outcome.files + outcome.links;
  NotificationText text;
  if (total == 0) {
    text.summary = translated("Shared with Tessary");
  } else if (outcome.links == 0) {
    text.summary = counted("{count} file shared with Tessary", "{count} files shared with Tessary",
                           outcome.files);
  } else if (outcome.files == 0) {
    text.summary = counted("{count} link shared with Tessary", "{count} links shared with Tessary",
                           outcome.links);
  } else {
    text.summary =
        counted("{count} item shared with Tessary", "{count} items shared with Tessary", total);
    const std::string files = counted("{count} file", "{count} files", outcome.files);
    const std::string links = counted("{count} link", "{count} links", outcome.links);
    text.body = substitute(substitute(translated("{files} and {links}"), "{files}", files),
                           "{links}", links);
  }
  return text;
}

NotificationText textFor(const NotHandedOver& outcome) {
  return {.summary = translated("Not shared with Tessary"),
          .body = outcome.cause,
          .urgency = Urgency::critical};
}

NotificationText textFor(const HandedOverIncomplete& outcome) {
  NotificationText text{.summary = translated("Shared with Tessary, but incomplete"),
                        .urgency = Urgency::critical};
  const std::size_t count = outcome.notStored.size();
  if (count > 0) {
    const std::size_t listed = std::min(count, kListedNames);
    std::string names;
    for (std::size_t i = 0; i < listed; ++i)
      names += (i == 0 ? "" : ", ") + displayName(outcome.notStored[i]);
    const std::size_t more = count - listed;
    // The count is filled in before the names, which may themselves contain "{count}".
    const std::string sentence =
        more == 0 ? counted("{names} was not stored", "{names} were not stored", count)
                  : counted("{names} and {count} more file were not stored",
                            "{names} and {count} more files were not stored", more);
    text.body = substitute(sentence, "{names}", names);
  }
  if (outcome.manifestMissing) {
    if (!text.body.empty())
      text.body += "\n";
    text.body += translated("The list of the package's contents could not be written.");
  }
  return text;
}

}  // namespace

NotificationText notificationText(const Outcome& outcome) {
  return std::visit([](const auto& o) { return textFor(o); }, outcome);
}

}  // namespace tessary::notify
