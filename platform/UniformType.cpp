/*
 * Answers questions about file types from one table, built out of constant rows on first use.
 * buildTable() goes over the rows twice: first to split their lists and index the names, then to
 * follow the conformance names into a flat list of supertypes and one flag per type. A UniformType
 * refers to its entry by index, and the table is never destroyed, so references returned by the
 * accessors stay valid until the program ends. Lookups ignore the case of ASCII letters.
 */
#include "platform/UniformType.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace platform {
namespace {

// The known types. Each list is separated by spaces; the first extension and the first MIME type
// are the preferred ones. A type conforms to what its row names and, through those, to everything
// they conform to. Extensions and MIME types must each belong to one row only (the tests check).
struct Row {
  const char* identifier;
  // Direct parents only; buildTable() works out the rest. Their order decides the order of
  // supertypes at the same distance.
  const char* conformsTo;
  const char* extensions;
  const char* mimeTypes;
};

// A row may name a parent that comes later, since parents are looked up only after every row has
// been indexed. The order of the rows is the order of UniformType::all().
constexpr Row kRows[] = {
    // The roots: what a thing is (public.item, public.data, public.directory) and what it is
    // for (public.content and below).
    {"public.item", "", "", ""},
    {"public.content", "public.item", "", ""},
    {"public.composite-content", "public.content", "", ""},
    {"public.data", "public.item", "", "application/octet-stream"},
    {"public.directory", "public.item", "", ""},
    {"public.folder", "public.directory", "", "inode/directory"},

    {"public.text", "public.data public.content", "", ""},
    {"public.plain-text", "public.text", "txt text", "text/plain"},

    {"public.url", "public.data", "", ""},
    {"public.file-url", "public.url", "", ""},

    {"com.adobe.pdf", "public.data public.composite-content", "pdf",
     "application/pdf application/x-pdf application/acrobat"},

    {"public.image", "public.data public.content", "", ""},
    {"public.jpeg", "public.image", "jpeg jpg jpe", "image/jpeg image/pjpeg"},
    {"public.png", "public.image", "png", "image/png"},
    {"public.tiff", "public.image", "tiff tif", "image/tiff"},
    {"public.heic", "public.image", "heic", "image/heic"},
    {"public.heif", "public.image", "heif hif", "image/heif"},
    {"com.compuserve.gif", "public.image", "gif", "image/gif"},
    {"org.webmproject.webp", "public.image", "webp", "image/webp"},
    {"com.microsoft.bmp", "public.image", "bmp dib", "image/bmp image/x-bmp image/x-ms-bmp"},
    {"public.svg-image", "public.image", "svg", "image/svg+xml"},

    {"public.email-message", "public.data public.content", "", ""},
    {"com.apple.mail.email", "public.email-message", "eml", "message/rfc822"},
    {"com.apple.mail.emlx", "public.email-message", "emlx", ""},
};

std::vector<std::string> words(const char* list) {
  std::vector<std::string> out;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // A space at the very start means an empty word, from a leading or doubled space, and is
    // skipped. The last word has no space after it: find() then gives npos, and substr() takes all
    // that is left.
    if (space != 0)
      out.emplace_back(rest.substr(0, space));
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last word forever.
    if (space == std::string_view::npos)
      break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

// Changes A to Z only, whatever the locale, so that keys compare the same on every system.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Entry {
  std::string identifier;
  std::optional<std::string> preferredExtension;
  std::vector<std::string> extensions;
  std::optional<std::string> preferredMIMEType;
  std::vector<std::string> mimeTypes;
  // Nearest first and without the type itself, unlike the flags below.
  std::vector<std::string> supertypes;
  std::vector<bool> conformsTo;  // by entry index, itself included
};

// The maps give positions in `entries`, which are also row numbers in kRows. Their keys are stored
// in lower case.
struct Table {
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> byIdentifier, byExtension, byMIMEType;

  std::optional<std::size_t> find(const std::unordered_map<std::string, std::size_t>& index,
                                  std::string_view key) const {
    // The key is lowered here and the stored ones in buildTable(); both sides are needed for a
    // match.
    const auto found = index.find(lowered(key));
    if (found == index.end())
      return std::nullopt;
    return found->second;
  }
};

Table buildTable() {
  Table table;
  constexpr std::size_t count = std::size(kRows);
  table.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = table.entries[i];
    entry.identifier = kRows[i].identifier;
    entry.extensions = words(kRows[i].extensions);
    entry.mimeTypes = words(kRows[i].mimeTypes);
    // A type without extensions keeps nullopt as its preferred one, not an empty string; the same
    // goes for MIME types.
    if (!entry.extensions.empty())
      entry.preferredExtension = entry.extensions.front();
    if (!entry.mimeTypes.empty())
      entry.preferredMIMEType = entry.mimeTypes.front();
    // try_emplace keeps the first claim, so a duplicate in the table resolves to the earlier row.
    table.byIdentifier.try_emplace(lowered(entry.identifier), i);
    for (const auto& extension : entry.extensions)
      table.byExtension.try_emplace(lowered(extension), i);
    for (const auto& mimeType : entry.mimeTypes)
      table.byMIMEType.try_emplace(lowered(mimeType), i);
  }

  // Breadth first over the conformance rows, so that nearer supertypes come first. A parent the
  // table does not know is still listed (the tests catch it) but leads nowhere.
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = table.entries[i];
    entry.conformsTo.assign(count, false);
    // Marks the type itself first, so it conforms to itself and a cycle in the rows could not list
    // it as its own supertype.
    entry.conformsTo[i] = true;
    std::vector<std::string> queue = words(kRows[i].conformsTo);
    // Goes by index because the queue grows during the loop. For public.jpeg it starts with
    // public.image, which adds public.data and public.content; each of these adds public.item, and
    // the second one is skipped. The supertypes come out as image, data, content, item.
    for (std::size_t next = 0; next < queue.size(); ++next) {
      // A copy, since appending to the queue below may move its strings and leave a reference
      // dangling.
      const std::string parent = queue[next];
      const auto parentIndex = table.find(table.byIdentifier, parent);
      // The flags also serve as the record of visited types: a known parent reached by two ways is
      // listed once, and the walk ends even if rows form a cycle.
      if (parentIndex && entry.conformsTo[*parentIndex])
        continue;
      entry.supertypes.push_back(parent);
      if (!parentIndex)
        continue;
      entry.conformsTo[*parentIndex] = true;
      for (auto& grandparent : words(kRows[*parentIndex].conformsTo))
        queue.push_back(std::move(grandparent));
    }
  }
  return table;
}

// The static is initialized once, even when several threads call first. It is never deleted, so
// destructors of other statics can still use it at exit.
const Table& table() {
  static const Table* instance = new Table(buildTable());
  return *instance;
}

// For identifiers the code itself relies on: a missing one is a mistake in the rows and ends the
// program, where withIdentifier() would answer nullopt.
std::size_t indexOf(std::string_view identifier) {
  const auto index = table().find(table().byIdentifier, identifier);
  if (!index) {
    std::fprintf(stderr, "UniformType: %.*s is missing from the table\n",
                 static_cast<int>(identifier.size()), identifier.data());
    std::abort();
  }
  return *index;
}

}  // namespace

std::optional<UniformType> UniformType::withIdentifier(std::string_view identifier) {
  const auto index = table().find(table().byIdentifier, identifier);
  return index ? std::optional(UniformType(*index)) : std::nullopt;
}

// The extension comes without its dot: "JPG" finds public.jpeg, ".jpg" finds nothing.
std::optional<UniformType> UniformType::withFilenameExtension(std::string_view extension) {
  const auto index = table().find(table().byExtension, extension);
  return index ? std::optional(UniformType(*index)) : std::nullopt;
}

// Compares the whole text, so a type with parameters, such as "text/plain; charset=utf-8", is not
// found.
std::optional<UniformType> UniformType::withMIMEType(std::string_view mimeType) {
  const auto index = table().find(table().byMIMEType, mimeType);
  return index ? std::optional(UniformType(*index)) : std::nullopt;
}

std::vector<UniformType> UniformType::all() {
  std::vector<UniformType> out;
  for (std::size_t i = 0; i < table().entries.size(); ++i)
    out.push_back(UniformType(i));
  return out;
}

UniformType UniformType::item() {
  // Looked up on the first call only; later calls reuse the index. The other named types below
  // work the same way.
  static const std::size_t index = indexOf("public.item");
  return UniformType(index);
}
UniformType UniformType::data() {
  static const std::size_t index = indexOf("public.data");
  return UniformType(index);
}
UniformType UniformType::pdf() {
  static const std::size_t index = indexOf("com.adobe.pdf");
  return UniformType(index);
}
UniformType UniformType::image() {
  static const std::size_t index = indexOf("public.image");
  return UniformType(index);
}
UniformType UniformType::url() {
  static const std::size_t index = indexOf("public.url");
  return UniformType(index);
}
UniformType UniformType::fileURL() {
  static const std::size_t index = indexOf("public.file-url");
  return UniformType(index);
}
UniformType UniformType::folder() {
  static const std::size_t index = indexOf("public.folder");
  return UniformType(index);
}

const std::string& UniformType::identifier() const {
  return table().entries[index_].identifier;
}
const std::optional<std::string>& UniformType::preferredFilenameExtension() const {
  return table().entries[index_].preferredExtension;
}
const std::vector<std::string>& UniformType::filenameExtensions() const {
  return table().entries[index_].extensions;
}
const std::optional<std::string>& UniformType::preferredMIMEType() const {
  return table().entries[index_].preferredMIMEType;
}
const std::vector<std::string>& UniformType::mimeTypes() const {
  return table().entries[index_].mimeTypes;
}
const std::vector<std::string>& UniformType::supertypes() const {
  return table().entries[index_].supertypes;
}

// A single flag lookup, as buildTable() has already followed the chain. It goes one way:
// public.jpeg conforms to public.image, but not the reverse.
bool UniformType::conformsTo(const UniformType& other) const {
  return table().entries[index_].conformsTo[other.index_];
}

bool conforms(std::string_view type, std::string_view to) {
  const auto a = UniformType::withIdentifier(type);
  const auto b = UniformType::withIdentifier(to);
  if (a && b)
    return a->conformsTo(*b);
  // With a name the table does not know on either side there is no chain to follow, so only the
  // same identifier, in any case, conforms: "x.note" to "X.Note", but not to public.data.
  return lowered(type) == lowered(to);
}

}  // namespace platform
