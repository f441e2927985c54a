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
//
// Every value that reaches tessary-share's command line is bounded, so that no call fails only
// once its post is started: a title or link of at most kMaxTextBytes (the kernel takes 128 KiB
// for one argument), a name that is one file name. The note, of any length, goes to standard
// input.

#include <glib.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::service {

constexpr std::size_t kMaxTextBytes = 64 * 1024;
// NAME_MAX of the file systems we know.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxTokenBytes = 1024;

// An activation token or startup identifier, as it may be handed on in the environment of the
// application a post opens: printable ASCII without spaces, at most kMaxTokenBytes. Anything else
// (a line break, a space, a control character) could break the messages that carry it.
[[nodiscard]] bool isActivationToken(std::string_view token);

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
  // The "fds" argument: for each index an item names, the position of its descriptor among those
  // the message carries.
  std::vector<int> handles;
  std::vector<ShareItem> items;
  ShareOptions options;

  friend bool operator==(const ShareCall&, const ShareCall&) = default;
};

// `handles` (the "fds" argument), `items` of type aa{sv} and `options` of type a{sv}, with
// `fdCount` descriptors in the message: the call, or a sentence saying what is wrong with it (a
// value of the wrong type, an index past the handles or a handle past the descriptors, more names
// than descriptors, a name that is no file name, a title or link too long, a link that is no
// URL, a handle token that is no object path element, an activation token that is none).
[[nodiscard]] std::variant<ShareCall, std::string> decodeShareCall(std::span<const gint32> handles,
                                                                   GVariant* items,
                                                                   GVariant* options, int fdCount);

// One file of the call: the call's descriptor `index`, which is the message's descriptor
// `handle`, to be handed to tessary-share as descriptor `childFd` under `name`. `refusal` is why
// it is not shared, when it is not.
struct CheckedFile {
  int index = -1;
  int handle = -1;
  std::string name;
  int childFd = -1;
  std::string refusal = {};
};

// The files of `call`, item by item. Each descriptor of the message is handed down once, however
// often the items name it, numbered for the child from descriptor 3 on in the order first named:
// a call that names one descriptor a million times costs one descriptor. A file without a name in
// "names" is named by its descriptor, later.
[[nodiscard]] std::vector<std::vector<CheckedFile>> filesOf(const ShareCall& call);

// The tessary-share arguments (without the program) that post `call` with `files` (filesOf,
// with their names and refusals settled): refused files are left out, an item left with nothing
// is left out, and none is left when nothing remains to share. A note is read from standard
// input, where the caller of tessary-share is to write `call.options.note`.
[[nodiscard]] std::optional<std::vector<std::string>> shareArguments(
    const ShareCall& call, const std::vector<std::vector<CheckedFile>>& files);

// What `arguments` take of the room the kernel gives a new program's command line (ARG_MAX,
// shared with the environment): each string with its NUL and its pointer.
[[nodiscard]] std::size_t commandLineBytes(const std::vector<std::string>& arguments);

}  // namespace tessary::service
