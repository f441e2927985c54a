/*
 * Exercises the uniform type registry through its static lookups, its conformance queries and its
 * descriptions, using tables of expected results. The first tests hold the built-in table to its
 * own rules and to fixed expectations. The later ones go through `forMIMEType`, which can answer
 * with types the table lacks, and check that such types then behave like the table's own in
 * lookups, conformance and descriptions. There is no fixture: the registry is reached through
 * static functions and free functions, so its state belongs to the process, not to one test.
 */
#include "desktop/UniformType.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace tessary::desktop {
namespace {

// Mistakes made when a row is added: a misspelt parent, a broken chain to the root, an extension
// or MIME type claimed twice (the second claim would silently lose).
TEST(UniformTypeTest, TableIsConsistent) {
  const auto item = UniformType::item();
  std::set<std::string> identifiers;
  for (const auto& type : UniformType::all()) {
    // Names the type in every failure below, since most of these expectations don't print it
    // themselves.
    SCOPED_TRACE(type.identifier());
    EXPECT_TRUE(identifiers.insert(type.identifier()).second) << "listed twice";
    // Supertypes are held as identifier strings, so a wrong one is found only by looking it up.
    for (const auto& super : type.supertypes())
      EXPECT_TRUE(UniformType::withIdentifier(super)) << "unknown supertype " << super;
    // Holds only if the chain of supertypes reaches the root; the root itself passes because
    // conformance is reflexive, which the next expectation requires of each type.
    EXPECT_TRUE(type.conformsTo(item));
    EXPECT_TRUE(type.conformsTo(type));
    // A round trip from type to extension and back. If two types listed the same extension, the
    // lookup could return only one of them, and the other would fail here on its own turn.
    for (const auto& extension : type.filenameExtensions())
      EXPECT_EQ(UniformType::withFilenameExtension(extension), type) << extension;
    for (const auto& mime : type.mimeTypes())
      EXPECT_EQ(UniformType::withMIMEType(mime), type) << mime;
    // A preferred extension must exist exactly when the list has entries: a type with an empty
    // list answers none, not an empty string.
    EXPECT_EQ(type.preferredFilenameExtension().has_value(), !type.filenameExtensions().empty());
    EXPECT_EQ(type.preferredMIMEType().has_value(), !type.mimeTypes().empty());
  }
}

TEST(UniformTypeTest, PreferredExtensionsFollowThePlatform) {
  // `std::nullopt` is an expectation too: abstract kinds such as public.image, and things that are
  // not plain files such as public.url, must offer no extension.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"com.adobe.pdf", "pdf"},        {"public.jpeg", "jpeg"},
      {"public.png", "png"},           {"public.tiff", "tiff"},
      {"public.heic", "heic"},         {"public.heif", "heif"},
      {"com.compuserve.gif", "gif"},   {"org.webmproject.webp", "webp"},
      {"com.microsoft.bmp", "bmp"},    {"public.svg-image", "svg"},
      {"public.plain-text", "txt"},    {"com.apple.mail.email", "eml"},
      {"com.apple.mail.emlx", "emlx"}, {"public.image", std::nullopt},
      {"public.url", std::nullopt},    {"public.file-url", std::nullopt},
      {"public.folder", std::nullopt}, {"public.email-message", std::nullopt},
  };
  for (const auto& [identifier, extension] : cases) {
    const auto type = UniformType::withIdentifier(identifier);
    // Stops the test here, because the next line dereferences the optional; the rows after a
    // missing type are then not run.
    ASSERT_TRUE(type) << identifier;
    EXPECT_EQ(type->preferredFilenameExtension(), extension) << identifier;
  }
}

TEST(UniformTypeTest, Lookups) {
  // Each key is put to all three lookups, so a row also proves that the other two do not answer
  // it. For example, "jpg" must give public.jpeg by extension and nothing as an identifier or MIME
  // type.
  struct Case {
    const char* key;
    std::optional<std::string> byIdentifier, byExtension, byMIMEType;
  };
  const Case cases[] = {
      {"public.jpeg", "public.jpeg", std::nullopt, std::nullopt},
      {"Public.JPEG", "public.jpeg", std::nullopt, std::nullopt},
      {"jpg", std::nullopt, "public.jpeg", std::nullopt},
      {"JPG", std::nullopt, "public.jpeg", std::nullopt},
      {"Jpeg", std::nullopt, "public.jpeg", std::nullopt},
      {"tif", std::nullopt, "public.tiff", std::nullopt},
      {"PDF", std::nullopt, "com.adobe.pdf", std::nullopt},
      {"eml", std::nullopt, "com.apple.mail.email", std::nullopt},
      {"EMLX", std::nullopt, "com.apple.mail.emlx", std::nullopt},
      {"image/jpeg", std::nullopt, std::nullopt, "public.jpeg"},
      {"Application/PDF", std::nullopt, std::nullopt, "com.adobe.pdf"},
      {"application/x-pdf", std::nullopt, std::nullopt, "com.adobe.pdf"},
      {"message/rfc822", std::nullopt, std::nullopt, "com.apple.mail.email"},
      {"inode/directory", std::nullopt, std::nullopt, "public.folder"},
      // The dot is not part of an extension; unknown names are nobody's.
      {".pdf", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"com.example.unknown", std::nullopt, std::nullopt, std::nullopt},
      {"image/x-unknown", std::nullopt, std::nullopt, std::nullopt},
  };
  // Reduces a lookup's result to its identifier, keeping "not found" as an empty optional, so that
  // it compares directly with the expected strings. Because the type's own identifier is used and
  // not the key, "Public.JPEG" must come back as "public.jpeg".
  const auto id = [](const std::optional<UniformType>& type) {
    return type ? std::optional(type->identifier()) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id(UniformType::withIdentifier(c.key)), c.byIdentifier) << c.key;
    EXPECT_EQ(id(UniformType::withFilenameExtension(c.key)), c.byExtension) << c.key;
    EXPECT_EQ(id(UniformType::withMIMEType(c.key)), c.byMIMEType) << c.key;
  }
}

TEST(UniformTypeTest, Conformance) {
  struct Case {
    const char* type;
    const char* to;
    bool expected;
  };
  // Several pairs appear in both directions because conformance runs only from the specific to the
  // general: public.file-url conforms to public.url, not the reverse. Siblings under one parent,
  // such as the two mail types, do not conform to each other, and public.folder reaches
  // public.item without passing through public.data.
  const Case cases[] = {
      {"public.jpeg", "public.jpeg", true},
      {"public.jpeg", "public.image", true},
      {"public.jpeg", "public.data", true},
      {"public.jpeg", "public.content", true},
      {"public.jpeg", "public.item", true},
      {"PUBLIC.JPEG", "Public.Image", true},
      {"public.image", "public.jpeg", false},
      {"public.svg-image", "public.image", true},
      {"com.adobe.pdf", "public.composite-content", true},
      {"com.adobe.pdf", "public.content", true},
      {"com.adobe.pdf", "public.image", false},
      {"com.apple.mail.email", "public.email-message", true},
      {"com.apple.mail.emlx", "public.email-message", true},
      {"com.apple.mail.emlx", "com.apple.mail.email", false},
      {"com.apple.mail.email", "com.apple.mail.emlx", false},
      {"public.plain-text", "public.text", true},
      {"public.plain-text", "public.image", false},
      {"public.file-url", "public.url", true},
      {"public.url", "public.file-url", false},
      {"public.url", "public.data", true},
      {"public.folder", "public.directory", true},
      {"public.folder", "public.item", true},
      {"public.folder", "public.data", false},
      {"public.item", "public.data", false},
      // Unknown identifiers are equal to themselves and nothing else.
      {"com.example.raw", "com.example.raw", true},
      {"com.example.raw", "public.item", false},
      {"public.item", "com.example.raw", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conforms(c.type, c.to), c.expected) << c.type << " -> " << c.to;
}

// Kinds beyond the table as the desktop's content-type database knows them. The expectations are
// those of the database that ships with the desktop (shared-mime-info).
TEST(UniformTypeTest, MIMETypesBeyondTheTableGetTypesOfTheirOwn) {
  const struct {
    const char* mimeType;
    std::optional<std::string> identifier;  // none: no type at all
    bool image = false;
    // Left out, this still states an expectation: the type must have no preferred extension, as
    // for application/octet-stream, which maps to public.data.
    std::optional<std::string> extension = std::nullopt;
  } cases[] = {
      {.mimeType = "image/avif",
       .identifier = "dyn.mime.image.avif",
       .image = true,
       .extension = "avif"},
      {.mimeType = "image/jxl",
       .identifier = "dyn.mime.image.jxl",
       .image = true,
       .extension = "jxl"},
      {.mimeType = "image/vnd.adobe.photoshop",
       .identifier = "dyn.mime.image.vnd.adobe.photoshop",
       .image = true,
       .extension = "psd"},
      // An alias is the type it stands for.
      {.mimeType = "image/x-icon",
       .identifier = "dyn.mime.image.vnd.microsoft.icon",
       .image = true,
       .extension = "ico"},
      {.mimeType = "application/zip", .identifier = "dyn.mime.application.zip", .extension = "zip"},
      // The table's own types, and subclasses of them, stay the table's.
      {.mimeType = "application/pdf", .identifier = "com.adobe.pdf", .extension = "pdf"},
      {.mimeType = "image/x-canon-cr2",
       .identifier = "public.tiff",
       .image = true,
       .extension = "tiff"},
      {.mimeType = "text/x-log", .identifier = "public.plain-text", .extension = "txt"},
      {.mimeType = "application/octet-stream", .identifier = "public.data"},
      {.mimeType = "application/x-zerosize", .identifier = "public.data"},
      {.mimeType = "application/x-no-such-type", .identifier = std::nullopt},
      {.mimeType = "image/../../etc", .identifier = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mimeType);
    const auto type = UniformType::forMIMEType(c.mimeType);
    // Compares presence before any value is read, so past this point the type and the expected
    // identifier are either both there or both absent.
    ASSERT_EQ(type.has_value(), c.identifier.has_value());
    // Rows that expect no type are finished once its absence is confirmed.
    if (!type)
      continue;
    EXPECT_EQ(type->identifier(), *c.identifier);
    EXPECT_EQ(type->conformsTo(UniformType::image()), c.image);
    EXPECT_TRUE(type->conformsTo(UniformType::data()));
    // For a subclass this is the extension of the table type it resolves to: image/x-canon-cr2
    // becomes public.tiff, so "tiff" is expected.
    EXPECT_EQ(type->preferredFilenameExtension(), c.extension);
    // Found by the lookups from now on, as one type.
    EXPECT_EQ(UniformType::withIdentifier(*c.identifier), type);
    // Asking again must give an equal type, not a second one for the same MIME type.
    EXPECT_EQ(UniformType::forMIMEType(c.mimeType), type);
    if (c.extension) {
      EXPECT_EQ(UniformType::withFilenameExtension(*c.extension), type);
    }
    // Conformance by identifier string works only for identifiers the registry knows: an unknown
    // one such as com.example.raw does not conform to public.item. Passing here therefore shows
    // that the dyn.mime identifiers are known as well.
    EXPECT_TRUE(conforms(*c.identifier, "public.item"));
  }
  // A type of the table conforms to none beyond it.
  const auto avif = UniformType::forMIMEType("image/avif");
  ASSERT_TRUE(avif);
  // The reverse direction of the image check above: image/avif conforms to public.image, but
  // public.image must not conform to it.
  EXPECT_FALSE(UniformType::image().conformsTo(*avif));
}

// The locale variables are set before the first description is requested, and they stay set for
// the rest of the process.
TEST(UniformTypeTest, DescriptionsComeFromTheContentTypeDatabase) {
  // In the database's own language: the descriptions below are its untranslated ones.
  ::setenv("LANGUAGE", "C", 1);
  ::setenv("LC_ALL", "C", 1);
  const struct {
    const char* identifier;
    std::string described;  // by localizedDescription(identifier)
  } cases[] = {
      {"com.adobe.pdf", "PDF document"},
      {"public.plain-text", "plain text document"},
      {"public.jpeg", "JPEG image"},
      // Data of no known kind is described too, never shown by its identifier.
      {"public.data", "unknown"},
      // Nothing to describe: these stay as they are named.
      {"public.url", "public.url"},
      {"com.example.unknown", "com.example.unknown"},
  };
  // The free function takes an identifier string, so it can also be asked about one that names no
  // type; it then hands the string back unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(localizedDescription(c.identifier), c.described) << c.identifier;
  // Types from outside the table are described through the member function, here one image and one
  // that is not.
  const auto avif = UniformType::forMIMEType("image/avif");
  ASSERT_TRUE(avif);
  EXPECT_EQ(avif->localizedDescription(), "AVIF image");
  const auto zip = UniformType::forMIMEType("application/zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->localizedDescription(), "Zip archive");
}

}  // namespace
}  // namespace tessary::desktop
