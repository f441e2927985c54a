#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::desktop {

// A uniform type: a reverse-DNS identifier such as "public.jpeg" naming a kind of content, the
// types it conforms to, and the file-name extensions and MIME types that stand for it. The known
// types form one table in UniformType.cpp; a new type is one more row there.
//
// Beside the table, a type that only the desktop's content-type database knows (an AVIF or a
// Photoshop image, a word processor's document) gets an entry of its own when forMIMEType() first
// meets it; it lives as long as the process and is found by the lookups below from then on.
//
// Identifiers, extensions and MIME types are all matched without regard to ASCII case, as each of
// the three naming schemes is case-insensitive. A UniformType is a cheap handle to an entry: copy
// it freely, from any thread.
class UniformType {
 public:
  // The type named `identifier`, or none when the table does not know it.
  static std::optional<UniformType> withIdentifier(std::string_view identifier);
  // The type that claims `extension` (without the dot), or none.
  static std::optional<UniformType> withFilenameExtension(std::string_view extension);
  // The type that claims `mimeType` (type and subtype only, no parameters), or none.
  static std::optional<UniformType> withMIMEType(std::string_view mimeType);
  // Every type of the table, in table order.
  static std::vector<UniformType> all();

  // The type of `mimeType` as the desktop's content-type database (platform/SharedMimeInfo.h)
  // sees it: the table's type for it or for the table type it is the most specific subclass of;
  // else a type of its own, "dyn.mime." followed by the MIME type with its "/" as a ".", which
  // conforms to public.image when the database knows it as an image (a subclass of image/*) and
  // to public.data otherwise, and whose preferred extension is the MIME type's. Unknown and empty
  // data (application/octet-stream, application/x-zerosize) are public.data; a MIME type the
  // database does not know has no type.
  static std::optional<UniformType> forMIMEType(std::string_view mimeType);

  // The types the share pipeline asks for by name.
  static UniformType item();     // public.item
  static UniformType data();     // public.data
  static UniformType pdf();      // com.adobe.pdf
  static UniformType image();    // public.image
  static UniformType url();      // public.url
  static UniformType fileURL();  // public.file-url
  static UniformType folder();   // public.folder

  // Whether this is a type beyond the table, made by forMIMEType().
  bool isDynamic() const;

  // The canonical spelling of the identifier.
  const std::string& identifier() const;

  // The extension a file of this type is given, without the dot; none for types that are not
  // stored as files of their own (public.url, public.item, ...).
  const std::optional<std::string>& preferredFilenameExtension() const;
  // All extensions that stand for this type, the preferred one first.
  const std::vector<std::string>& filenameExtensions() const;

  const std::optional<std::string>& preferredMIMEType() const;
  // All MIME types that stand for this type (aliases included), the preferred one first.
  const std::vector<std::string>& mimeTypes() const;

  // Every type this one conforms to, directly or through others, nearest first; not itself.
  const std::vector<std::string>& supertypes() const;

  // What this kind of content is called, in the user's language, as the content-type database
  // describes its preferred MIME type: "PDF document", "JPEG image", and "unknown" for
  // public.data (binary data of no known kind). None for a type without a MIME type of its own.
  std::optional<std::string> localizedDescription() const;

  // Whether this type is `other` or conforms to it.
  bool conformsTo(const UniformType& other) const;

  friend bool operator==(const UniformType& a, const UniformType& b) {
    return a.entry_ == b.entry_;
  }

  struct Entry;

 private:
  explicit UniformType(const Entry* entry) : entry_(entry) {}
  const Entry* entry_;
};

// What the type named `identifier` is called (UniformType::localizedDescription), or the
// identifier itself when there is no such type or it has no description.
std::string localizedDescription(std::string_view identifier);

// Whether the type named `type` is the type named `to` or conforms to it. An identifier the table
// does not know conforms to itself only.
bool conforms(std::string_view type, std::string_view to);

}  // namespace tessary::desktop
