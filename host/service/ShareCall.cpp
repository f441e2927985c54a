/*
 * Turns the loosely typed values of a call into a checked ShareCall, then into files with their
 * numbers in the child, and last into an argument list. decodeShareCall stops at the first problem
 * and returns it as text, so a ShareCall it returns has passed every check here. The later steps
 * rely on that: filesOf looks up handles by the indices already checked, and shareArguments adds a
 * link without an option name. Between those two the caller may fill in names and refusals, which
 * decide what reaches the arguments. Nothing is kept from one call to the next.
 */
#include "host/service/ShareCall.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace tessary::service {
namespace {

using VariantPointer = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Asks for no particular type, so that a value of the wrong type comes back for the caller to
// report and null means only that the key is absent. The reference returned is ours, and the
// pointer drops it.
VariantPointer lookUp(GVariant* dictionary, const char* key) {
  return {g_variant_lookup_value(dictionary, key, nullptr), &g_variant_unref};
}

// The string at `key`: none when absent; an error when it is there with another type.
bool readString(GVariant* dictionary, const char* key, std::optional<std::string>& out,
                std::string& problem, const std::string& where) {
  const VariantPointer value = lookUp(dictionary, key);
  if (!value)
    return true;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
    problem = where + "\"" + key + "\" must be a string (s)";
    return false;
  }
  gsize length = 0;
  // The text belongs to `value`, so it is copied out before `value` is released on return.
  const char* text = g_variant_get_string(value.get(), &length);
  out = std::string(text, length);
  return true;
}

// What D-Bus allows in an element of an object path.
bool isPathElement(const std::string& text) {
  // all_of holds for an empty string, so that case needs its own refusal.
  if (text.empty())
    return false;
  return std::ranges::all_of(text, [](const char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One component of a path, as a file system takes it.
bool isFileName(const std::string& name) {
  // An empty name passes; shareArguments then gives no --name for that file, as when the name is
  // missing.
  return name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// Fills `item` as it goes, so after a false return it may be half filled; decodeShareCall then
// drops the whole call. "fds" is read before "names" because the names are counted against it.
bool decodeItem(GVariant* dictionary, std::span<const gint32> handles, int fdCount, ShareItem& item,
                std::string& problem, const std::string& where) {
  if (const VariantPointer fds = lookUp(dictionary, "fds")) {
    if (!g_variant_is_of_type(fds.get(), G_VARIANT_TYPE("ai"))) {
      problem = where + "\"fds\" must be an array of indices (ai)";
      return false;
    }
    gsize count = 0;
    // `indices` points into the data of `fds` and is good only while that reference is held.
    const auto* indices =
        static_cast<const gint32*>(g_variant_get_fixed_array(fds.get(), &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      const gint32 index = indices[i];
      if (index < 0 || static_cast<std::size_t>(index) >= handles.size()) {
        problem = where + "\"fds\" names descriptor " + std::to_string(index) + " of " +
                  std::to_string(handles.size()) + " sent";
        return false;
      }
      // A message whose descriptors did not all arrive (the kernel drops those a receiver has
      // no room for) names handles past them.
      const gint32 handle = handles[static_cast<std::size_t>(index)];
      // With handles {0, 5} and two descriptors in the message, index 1 passes the check above,
      // but its handle 5 is refused here.
      if (handle < 0 || handle >= fdCount) {
        problem = where + "descriptor " + std::to_string(index) + " is handle " +
                  std::to_string(handle) + ", and the message carries " + std::to_string(fdCount);
        return false;
      }
      // The index is kept, not the handle, and repeats stay; filesOf maps both to descriptors of
      // the child.
      item.fds.push_back(index);
    }
  }
  if (const VariantPointer names = lookUp(dictionary, "names")) {
    if (!g_variant_is_of_type(names.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
      problem = where + "\"names\" must be an array of strings (as)";
      return false;
    }
    const gsize count = g_variant_n_children(names.get());
    for (gsize i = 0; i < count; ++i) {
      gsize length = 0;
      GVariant* child = g_variant_get_child_value(names.get(), i);
      const char* text = g_variant_get_string(child, &length);
      // Copied before the unref below, since `text` points into `child`.
      item.names.emplace_back(text, length);
      g_variant_unref(child);
      if (!isFileName(item.names.back())) {
        problem = where + "name " + std::to_string(i + 1) +
                  " must be a file name: no \"/\", not \".\" or \"..\", at most " +
                  std::to_string(kMaxNameBytes) + " bytes";
        return false;
      }
    }
    // Fewer names than descriptors are fine, as names go to the descriptors by position. Without
    // "fds", a single name is already too many.
    if (item.names.size() > item.fds.size()) {
      problem = where + "has more \"names\" than \"fds\"";
      return false;
    }
  }
  if (!readString(dictionary, "title", item.title, problem, where) ||
      !readString(dictionary, "link", item.link, problem, where))
    return false;
  // Pairs of pointers, so that the texts are not copied. The limit counts bytes, not characters,
  // and exactly kMaxTextBytes still passes.
  for (const auto& [key, text] : {std::pair{"title", &item.title}, std::pair{"link", &item.link}}) {
    if (*text && (*text)->size() > kMaxTextBytes) {
      problem =
          where + "\"" + key + "\" is longer than " + std::to_string(kMaxTextBytes) + " bytes";
      return false;
    }
  }
  // A link is a URL, which starts with its scheme: never empty, never an option's dash.
  if (item.link && (item.link->empty() || item.link->front() == '-')) {
    problem = where + "\"link\" must be a URL";
    return false;
  }
  return true;
}

}  // namespace

bool isActivationToken(std::string_view token) {
  // Bytes of non-ASCII text fail whether char is signed or not: they are either negative, so below
  // the space, or above '~'.
  return !token.empty() && token.size() <= kMaxTokenBytes &&
         std::ranges::all_of(token, [](const char c) { return c > ' ' && c <= '~'; });
}

std::variant<ShareCall, std::string> decodeShareCall(std::span<const gint32> handles,
                                                     GVariant* items, GVariant* options,
                                                     int fdCount) {
  // The types are settled first, because the GVariant calls below require a container of the right
  // kind. An empty list is accepted, and shareArguments later returns none for it.
  if (items == nullptr || !g_variant_is_of_type(items, G_VARIANT_TYPE("aa{sv}")))
    return std::string("the items must be a list of dictionaries (aa{sv})");
  if (options == nullptr || !g_variant_is_of_type(options, G_VARIANT_TYPE_VARDICT))
    return std::string("the options must be a dictionary (a{sv})");
  ShareCall call;
  call.handles.assign(handles.begin(), handles.end());
  std::string problem;
  const gsize count = g_variant_n_children(items);
  call.items.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    const VariantPointer dictionary(g_variant_get_child_value(items, i), &g_variant_unref);
    ShareItem& item = call.items.emplace_back();
    // Items are counted from 1 in messages, so the first one's problems start with "item 1: ".
    if (!decodeItem(dictionary.get(), handles, fdCount, item, problem,
                    "item " + std::to_string(i + 1) + ": "))
      return problem;
  }
  ShareOptions& chosen = call.options;
  if (!readString(options, "note", chosen.note, problem, "option ") ||
      !readString(options, "activation_token", chosen.activationToken, problem, "option ") ||
      !readString(options, "parent_window", chosen.parentWindow, problem, "option ") ||
      !readString(options, "handle_token", chosen.handleToken, problem, "option "))
    return problem;
  if (const VariantPointer sheet = lookUp(options, "sheet")) {
    if (!g_variant_is_of_type(sheet.get(), G_VARIANT_TYPE_BOOLEAN))
      return std::string("option \"sheet\" must be a boolean (b)");
    chosen.sheet = g_variant_get_boolean(sheet.get()) != FALSE;
  }
  if (chosen.handleToken && !isPathElement(*chosen.handleToken))
    return std::string("option \"handle_token\" must be letters, digits and underscores");
  if (chosen.activationToken && !isActivationToken(*chosen.activationToken))
    return "option \"activation_token\" must be printable ASCII without spaces, at most " +
           std::to_string(kMaxTokenBytes) + " bytes";
  return call;
}

std::vector<std::vector<CheckedFile>> filesOf(const ShareCall& call) {
  std::vector<std::vector<CheckedFile>> files;
  // From a handle of the message to its number in the child, shared by all items of the call.
  std::map<int, int> childFds;
  for (const ShareItem& item : call.items) {
    auto& itemFiles = files.emplace_back();
    for (std::size_t i = 0; i < item.fds.size(); ++i) {
      const int index = item.fds[i];
      const int handle = call.handles.at(static_cast<std::size_t>(index));
      // The size is taken before the insertion, so a new handle gets the next free number and a
      // known one keeps its own. With handles {1, 0, 1, 2}, the indices 0, 1, 2, 3 become 3, 4, 3,
      // 5.
      const int childFd =
          childFds.try_emplace(handle, 3 + static_cast<int>(childFds.size())).first->second;
      itemFiles.push_back(CheckedFile{.index = index,
                                      .handle = handle,
                                      .name = i < item.names.size() ? item.names[i] : "",
                                      .childFd = childFd});
    }
  }
  return files;
}

std::optional<std::vector<std::string>> shareArguments(
    const ShareCall& call, const std::vector<std::vector<CheckedFile>>& files) {
  std::vector<std::string> arguments;
  // A note wins over the sheet: with both given, `sheet` has no effect.
  if (call.options.note) {
    arguments.emplace_back("--note-file=-");
  } else {
    arguments.emplace_back(call.options.sheet ? "--sheet=desktop" : "--sheet=none");
  }
  bool first = true, anything = false;
  // `files` runs parallel to the items, one list for each, as filesOf builds it.
  for (std::size_t i = 0; i < call.items.size() && i < files.size(); ++i) {
    const ShareItem& item = call.items[i];
    std::vector<std::string> itemArguments;
    for (const CheckedFile& file : files[i]) {
      if (!file.refusal.empty())
        continue;
      // Each --name directly follows the --fd it belongs to.
      itemArguments.push_back("--fd=" + std::to_string(file.childFd));
      if (!file.name.empty())
        itemArguments.push_back("--name=" + file.name);
    }
    // A title alone does not keep an item.
    if (itemArguments.empty() && !item.link)
      continue;
    // The separator goes between items that are kept, so it depends on `first` and not on `i`:
    // when item 0 is dropped, item 1 starts without one.
    if (!first)
      arguments.emplace_back("--item");
    first = false;
    anything = true;
    if (item.title)
      arguments.push_back("--title=" + *item.title);
    arguments.insert(arguments.end(), itemArguments.begin(), itemArguments.end());
    // Never read as an option: decodeShareCall refuses a link that starts with "-".
    if (item.link)
      arguments.push_back(*item.link);
  }
  if (!anything)
    return std::nullopt;
  return arguments;
}

// With 8-byte pointers, "--fd=3" counts as 6 + 1 + 8 = 15 bytes.
std::size_t commandLineBytes(const std::vector<std::string>& arguments) {
  std::size_t bytes = 0;
  for (const std::string& argument : arguments)
    bytes += argument.size() + 1 + sizeof(char*);
  return bytes;
}

}  // namespace tessary::service
