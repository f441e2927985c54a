/*
 * Maps identifiers, file-name extensions and MIME types to Entry records and hands out UniformType
 * handles that point to them. Entries live in two places: a table built once from kRows and read
 * without a lock, and a mutex-guarded set that grows when forMIMEType meets a type beyond the
 * table. Lookups ask the table first, then the set. No entry is changed or freed once it can be
 * found, so handles stay valid and two handles are equal when their pointers are. Conformance is
 * worked out when an entry is made and later read from its bits.
 */
#include "desktop/UniformType.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "desktop/SharedMimeInfo.h"
#include "platform/Mutex.h"

namespace tessary::desktop {

using platform::Env;
using platform::Mutex;
using platform::MutexLock;

// The record behind a handle. buildTable fills one for each row, dynamicEntry one for each type
// beyond the table; after that it is reached through const pointers only, which lets threads read
// it without a lock.
struct UniformType::Entry {
  std::string identifier;
  std::optional<std::string> preferredExtension;
  std::vector<std::string> extensions;
  std::optional<std::string> preferredMIMEType;
  std::vector<std::string> mimeTypes;
  std::vector<std::string> supertypes;
  std::vector<bool> conformsTo;  // by table index; a table entry conforms to itself
  // The default marks an entry as dynamic; only buildTable sets a real index.
  std::size_t tableIndex = kNotInTable;

  static constexpr std::size_t kNotInTable = static_cast<std::size_t>(-1);
};

namespace {

using Entry = UniformType::Entry;

// The known types. Each list is separated by spaces; the first extension and the first MIME type
// are the preferred ones. A type conforms to what its row names and, through those, to everything
// they conform to. Extensions and MIME types must each belong to one row only (the tests check).
struct Row {
  const char* identifier;
  const char* conformsTo;
  const char* extensions;
  const char* mimeTypes;
};

// An empty string means the row has none of that kind. Row order shows in all(), and it settles
// ties in forMIMEType, where the earlier row wins.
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

// Splits at spaces, so "jpeg jpg jpe" gives three words and "" gives none.
std::vector<std::string> words(const char* list) {
  std::vector<std::string> out;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // A space at the front, as left by two spaces in a row, would yield an empty word and with it
    // an empty key in the indexes.
    if (space != 0)
      out.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos)
      break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

// Folds ASCII letters only, whatever the locale, and leaves other bytes alone. Index keys and the
// names looked up must both pass through here, or they would not meet.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The indexes hold row positions rather than pointers, because the same number also selects the
// bit in Entry::conformsTo.
struct Table {
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> byIdentifier, byExtension, byMIMEType;

  std::optional<std::size_t> find(const std::unordered_map<std::string, std::size_t>& index,
                                  std::string_view key) const {
    const auto found = index.find(lowered(key));
    if (found == index.end())
      return std::nullopt;
    return found->second;
  }
};

Table buildTable() {
  Table table;
  constexpr std::size_t count = std::size(kRows);
  // Sized once and never grown afterwards, since handles point straight at these elements.
  table.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = table.entries[i];
    entry.tableIndex = i;
    entry.identifier = kRows[i].identifier;
    entry.extensions = words(kRows[i].extensions);
    entry.mimeTypes = words(kRows[i].mimeTypes);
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
    // This needs a pass of its own: byIdentifier must be complete first, so that a row may name a
    // parent that stands below it.
    Entry& entry = table.entries[i];
    entry.conformsTo.assign(count, false);
    // Setting its own bit first also keeps a type out of its own supertypes, should the rows ever
    // lead back to it.
    entry.conformsTo[i] = true;
    std::vector<std::string> queue = words(kRows[i].conformsTo);
    // Walked by index because push_back below may move the queue's storage. For public.jpeg the
    // queue grows from public.image to public.data and public.content, then gets public.item from
    // each of those two.
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const std::string parent = queue[next];
      const auto parentIndex = table.find(table.byIdentifier, parent);
      // A type reached by two paths is listed once, at its nearest place: the second public.item
      // of public.jpeg is dropped here, leaving four supertypes. This check also ends the walk if
      // rows form a circle.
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

// Built on first use; the language makes that initialization happen once even when threads race.
// It is never deleted, so handles still work while other static objects are destroyed at exit.
const Table& table() {
  static const Table* instance = new Table(buildTable());
  return *instance;
}

// The types met beyond the table. Entries are never removed, so handles to them stay valid.
class DynamicTypes {
 public:
  // An empty key means "not asked for", so callers fill in one argument and leave the others
  // empty. The returned pointer may be used after the lock is gone because entries are neither
  // removed nor altered.
  const Entry* find(std::string_view identifier, std::string_view extension,
                    std::string_view mimeType) {
    MutexLock lock(mutex_);
    const auto lookUp = [](const auto& index, std::string_view key) -> const Entry* {
      if (key.empty())
        return nullptr;
      const auto found = index.find(lowered(key));
      return found == index.end() ? nullptr : found->second;
    };
    if (const Entry* entry = lookUp(byIdentifier_, identifier))
      return entry;
    if (const Entry* entry = lookUp(byExtension_, extension))
      return entry;
    return lookUp(byMIMEType_, mimeType);
  }

  // The entry for `entry`'s identifier: `entry` itself, or the one another thread added first.
  const Entry* add(std::unique_ptr<Entry> entry) {
    MutexLock lock(mutex_);
    // Two threads can both miss the same type and each build an entry, as no lock is held between
    // looking up and adding. The first one in is kept; the other is destroyed with its unique_ptr
    // and its caller gets the first.
    const auto [found, added] = byIdentifier_.try_emplace(lowered(entry->identifier), entry.get());
    if (!added)
      return found->second;
    // The table's extensions and MIME types keep their own types; a new type claims only what
    // nothing else has.
    for (const auto& extension : entry->extensions) {
      // The table never changes once built, so it needs no lock of its own here.
      if (!table().find(table().byExtension, extension))
        byExtension_.try_emplace(lowered(extension), entry.get());
    }
    // The table is not asked about MIME types: forMIMEType comes here only after withMIMEType
    // found no row for the name.
    for (const auto& mimeType : entry->mimeTypes)
      byMIMEType_.try_emplace(lowered(mimeType), entry.get());
    // The indexes hold plain pointers, so the unique_ptr must let go here; the entry then lives
    // until the process ends.
    return entry.release();
  }

 private:
  Mutex mutex_;
  std::unordered_map<std::string, const Entry*> byIdentifier_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, const Entry*> byExtension_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, const Entry*> byMIMEType_ GUARDED_BY(mutex_);
};

DynamicTypes& dynamicTypes() {
  static auto* instance = new DynamicTypes;
  return *instance;
}

// For identifiers fixed in this code. A missing one means kRows and the code disagree, which no
// caller could handle, so it ends the process.
const Entry* entryOf(std::string_view identifier) {
  const auto index = table().find(table().byIdentifier, identifier);
  if (!index) {
    std::fprintf(stderr, "UniformType: %.*s is missing from the table\n",
                 static_cast<int>(identifier.size()), identifier.data());
    std::abort();
  }
  return &table().entries[*index];
}

// A type of its own for a MIME type beyond the table, conforming to `parent` and what it does.
std::unique_ptr<Entry> dynamicEntry(const std::string& mimeType, const Entry& parent) {
  auto entry = std::make_unique<Entry>();
  std::string name = mimeType;
  // "image/avif" becomes "dyn.mime.image.avif".
  if (const std::size_t slash = name.find('/'); slash != std::string::npos)
    name[slash] = '.';
  entry->identifier = "dyn.mime." + name;
  // This may read several files. It runs before DynamicTypes::add takes its mutex, so other
  // lookups do not wait for the disk.
  if (auto extension = preferredExtensionForMIMEType(Env::Default(), mimeType)) {
    entry->preferredExtension = *extension;
    entry->extensions = {*extension};
  }
  entry->preferredMIMEType = mimeType;
  entry->mimeTypes = {mimeType};
  // The parent goes before its own supertypes, which keeps the list nearest first.
  entry->supertypes = {parent.identifier};
  entry->supertypes.insert(entry->supertypes.end(), parent.supertypes.begin(),
                           parent.supertypes.end());
  // The parent's bits include the parent itself, so they are already complete. The new entry has
  // no bit of its own; UniformType::conformsTo covers that case by comparing pointers.
  entry->conformsTo = parent.conformsTo;
  return entry;
}

}  // namespace

// The table is asked first, so the mutex is taken only for names it lacks.
std::optional<UniformType> UniformType::withIdentifier(std::string_view identifier) {
  if (const auto index = table().find(table().byIdentifier, identifier))
    return UniformType(&table().entries[*index]);
  if (const Entry* entry = dynamicTypes().find(identifier, {}, {}))
    return UniformType(entry);
  return std::nullopt;
}

// An empty extension finds nothing: words() never yields an empty key for the table, and
// DynamicTypes::find skips empty keys.
std::optional<UniformType> UniformType::withFilenameExtension(std::string_view extension) {
  if (const auto index = table().find(table().byExtension, extension))
    return UniformType(&table().entries[*index]);
  if (const Entry* entry = dynamicTypes().find({}, extension, {}))
    return UniformType(entry);
  return std::nullopt;
}

std::optional<UniformType> UniformType::withMIMEType(std::string_view mimeType) {
  if (const auto index = table().find(table().byMIMEType, mimeType))
    return UniformType(&table().entries[*index]);
  if (const Entry* entry = dynamicTypes().find({}, {}, mimeType))
    return UniformType(entry);
  return std::nullopt;
}

// Dynamic types are left out, and forMIMEType relies on that to match against table types only.
std::vector<UniformType> UniformType::all() {
  std::vector<UniformType> out;
  for (const Entry& entry : table().entries)
    out.push_back(UniformType(&entry));
  return out;
}

// Goes from cheap to costly: the name as given, then its canonical name from the database files,
// then subclass tests against each table type, and last a new entry. A later call for the same
// type ends at the first or second lookup.
std::optional<UniformType> UniformType::forMIMEType(std::string_view mimeType) {
  if (auto known = withMIMEType(mimeType))
    return known;
  // An empty file is data like any other.
  if (lowered(mimeType) == "application/x-zerosize")
    return data();
  // Stopping here for a name the database lacks also keeps arbitrary input from adding entries
  // that would stay for good.
  const std::optional<std::string> canonical = canonicalMIMEType(Env::Default(), mimeType);
  if (!canonical)
    return std::nullopt;
  // Catches an alias whose canonical name has a type, including a dynamic one made earlier.
  if (auto known = withMIMEType(*canonical))
    return known;
  // A subclass of a type the table knows (text/x-log of text/plain, say) is that type; the
  // deepest such type is the most specific. Every type is data, so public.data does not count.
  std::optional<UniformType> found;
  for (const auto& candidate : all()) {
    if (candidate == data())
      continue;
    for (const auto& known : candidate.mimeTypes()) {
      // The number of supertypes stands for depth. Only a larger number replaces the find, so a
      // tie keeps the earlier row: public.plain-text and public.jpeg both have four, public.folder
      // two.
      if (mimeTypeIsA(*canonical, known) &&
          (!found || candidate.supertypes().size() > found->supertypes().size())) {
        found = candidate;
      }
    }
  }
  if (found)
    return found;
  const UniformType parent = mimeTypeIsA(*canonical, "image/*") ? image() : data();
  // Lower case gives one identifier for every spelling. The handle must be made from what add
  // returns, not from the entry passed in, which is gone if another thread was first.
  return UniformType(dynamicTypes().add(dynamicEntry(lowered(*canonical), *parent.entry_)));
}

// The static keeps the entry after the first call, so the name is looked up once. The accessors
// below work the same way, and a missing row shows only when its accessor is first called.
UniformType UniformType::item() {
  static const Entry* const entry = entryOf("public.item");
  return UniformType(entry);
}
UniformType UniformType::data() {
  static const Entry* const entry = entryOf("public.data");
  return UniformType(entry);
}
UniformType UniformType::pdf() {
  static const Entry* const entry = entryOf("com.adobe.pdf");
  return UniformType(entry);
}
UniformType UniformType::image() {
  static const Entry* const entry = entryOf("public.image");
  return UniformType(entry);
}
UniformType UniformType::url() {
  static const Entry* const entry = entryOf("public.url");
  return UniformType(entry);
}
UniformType UniformType::fileURL() {
  static const Entry* const entry = entryOf("public.file-url");
  return UniformType(entry);
}
UniformType UniformType::folder() {
  static const Entry* const entry = entryOf("public.folder");
  return UniformType(entry);
}

bool UniformType::isDynamic() const {
  return entry_->tableIndex == Entry::kNotInTable;
}

const std::string& UniformType::identifier() const {
  return entry_->identifier;
}
const std::optional<std::string>& UniformType::preferredFilenameExtension() const {
  return entry_->preferredExtension;
}
const std::vector<std::string>& UniformType::filenameExtensions() const {
  return entry_->extensions;
}
const std::optional<std::string>& UniformType::preferredMIMEType() const {
  return entry_->preferredMIMEType;
}
const std::vector<std::string>& UniformType::mimeTypes() const {
  return entry_->mimeTypes;
}
const std::vector<std::string>& UniformType::supertypes() const {
  return entry_->supertypes;
}

// Always asks about the preferred MIME type, so public.image, which has none, gets no description
// even though its subtypes do.
std::optional<std::string> UniformType::localizedDescription() const {
  if (!entry_->preferredMIMEType)
    return std::nullopt;
  return mimeTypeDescription(*entry_->preferredMIMEType);
}

bool UniformType::conformsTo(const UniformType& other) const {
  // Needed for dynamic types, which have no bit for themselves.
  if (entry_ == other.entry_)
    return true;
  // A type beyond the table has no type conforming to it but itself.
  return other.entry_->tableIndex != Entry::kNotInTable &&
         entry_->conformsTo[other.entry_->tableIndex];
}

// Never comes back without a text for a named type: an unknown identifier, or one without a
// description, is returned as it was given.
std::string localizedDescription(std::string_view identifier) {
  if (const auto type = UniformType::withIdentifier(identifier)) {
    if (auto description = type->localizedDescription())
      return std::move(*description);
  }
  return std::string(identifier);
}

// With both names known, public.jpeg conforms to public.image but not the reverse. A dynamic
// identifier counts as known only once forMIMEType has made its entry; until then it is compared
// by name alone.
bool conforms(std::string_view type, std::string_view to) {
  const auto a = UniformType::withIdentifier(type);
  const auto b = UniformType::withIdentifier(to);
  if (a && b)
    return a->conformsTo(*b);
  return lowered(type) == lowered(to);
}

}  // namespace tessary::desktop
