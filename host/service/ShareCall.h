#pragma once

// A Share call of the com.marlowen.Tessary.Share1 interface, decoded from its D-Bus values into
// plain data, and the tessary-share command line that posts it. Nothing here touches a
// descriptor or the bus.
//
//   Share(ah fds, aa{sv} items, a{sv} options) -> o request
//
// Each item: "fds" (ai, indices into fds), "names" (as, the file names of those, in order),
// "title" (s), "link" (s). The options: "note" (s, posts at once), "sheet" (b, show the compose
// sheet), "activation_token" (s), "parent_window" (s), "handle_token" (s, the last component of
// the request's object path). Keys we do not know are ignored, so that a newer caller still
// works.

#include <glib.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary::service {

struct ShareItem {
  std::vector<int> fds;
  std::vector<std::string> names;
  std::optional<std::string> title;
  std::optional<std::string> link;

  friend bool operator==(const ShareItem&, const ShareItem&) = default;
};

struct ShareOptions {
  std::optional<std::string> note;
  bool sheet = false;
  std::optional<std::string> activationToken;
  std::optional<std::string> parentWindow;
  std::optional<std::string> handleToken;

  friend bool operator==(const ShareOptions&, const ShareOptions&) = default;
};

struct ShareCall {
  std::vector<ShareItem> items;
  ShareOptions options;

  friend bool operator==(const ShareCall&, const ShareCall&) = default;
};

// `items` of type aa{sv} and `options` of type a{sv}, with `fdCount` descriptors sent: the call,
// or a sentence saying what is wrong with it (a value of the wrong type, an index past the
// descriptors, more names than descriptors, a link that is no URL, a handle token that is no
// object path element).
[[nodiscard]] std::variant<ShareCall, std::string> decodeShareCall(GVariant* items,
                                                                   GVariant* options, int fdCount);

// One file of the call: the call's descriptor `index`, to be handed to tessary-share as
// descriptor `childFd` under `name`. `refusal` is why it is not shared, when it is not.
struct CheckedFile {
  int index = -1;
  std::string name;
  int childFd = -1;
  std::string refusal = {};
};

// The files of `call`, item by item, numbered for the child from descriptor 3 on in the order
// they are handed down. A file without a name in "names" is named by its descriptor, later.
[[nodiscard]] std::vector<std::vector<CheckedFile>> filesOf(const ShareCall& call);

// The tessary-share arguments (without the program) that post `call` with `files` (filesOf,
// with their names and refusals settled): refused files are left out, an item left with nothing
// is left out, and none is left when nothing remains to share.
[[nodiscard]] std::optional<std::vector<std::string>> shareArguments(
    const ShareCall& call, const std::vector<std::vector<CheckedFile>>& files);

}  // namespace tessary::service
