#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A uniform type: a reverse-DNS identifier such as "public.jpeg" naming a kind of content, the
// types it conforms to, and the file-name extensions and MIME types that stand for it. The known
// types form one table in UniformType.cpp; a new type is one more row there.
//
// Identifiers, extensions and MIME types are all matched without regard to ASCII case, as each of
// the three naming schemes is case-insensitive. A UniformType is a cheap handle to an entry of the
// table: copy it freely, from any thread.
class UniformType {
 public:
  // The type named `identifier`, or none when the table does not know it.
  static std::optional<UniformType> withIdentifier(std::string_view identifier);
  // The type that claims `extension` (without the dot), or none.
  static std::optional<UniformType> withFilenameExtension(std::string_view extension);
  // The type that claims `mimeType` (type and subtype only, no parameters), or none.
  static std::optional<UniformType> withMIMEType(std::string_view mimeType);
  // Every known type, in table order.
  static std::vector<UniformType> all();

  // The types the share pipeline asks for by name.
  static UniformType item();     // public.item
  static UniformType data();     // public.data
  static UniformType pdf();      // com.adobe.pdf
  static UniformType image();    // public.image
  static UniformType url();      // public.url
  static UniformType fileURL();  // public.file-url
  static UniformType folder();   // public.folder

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

  // Whether this type is `other` or conforms to it.
  bool conformsTo(const UniformType& other) const;

  friend bool operator==(const UniformType& a, const UniformType& b) {
    return a.index_ == b.index_;
  }

 private:
  explicit UniformType(std::size_t index) : index_(index) {}
  std::size_t index_;
};

// Whether the type named `type` is the type named `to` or conforms to it. An identifier the table
// does not know conforms to itself only.
bool conforms(std::string_view type, std::string_view to);

}  // namespace platform
