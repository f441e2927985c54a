#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "TessaryShareExtension/Slot.h"
#include "log/ZkLogger.h"
#include "platform/ExtensionItem.h"

namespace tessary::extension {

// Turns the attachments of a post's items into the files the package will hold, in item order,
// then attachment order. Only the providers' declared types and names are read; nothing is
// loaded. An attachment becomes a file when it conforms, tested in this order, to
//   com.adobe.pdf          stored as "pdf"
//   com.apple.mail.email   stored as "eml"
//   com.apple.mail.emlx    stored as "emlx"
//   public.image           loaded in its first registered type, whatever that is ("public.tiff"
//                          when it registers none), stored under that type's preferred
//                          extension or "tiff"
// An attachment that conforms to public.url is a link. A link travels only with the single file
// of an item that has exactly one file and exactly one link; every other link, and every other
// kind of attachment, is dropped. Items without attachments are skipped. Never fails; any thread.
std::vector<Slot> classifyAttachments(const std::vector<platform::ExtensionItem>& items);

// What classifyAttachments makes of one attachment, by the first rule above that matches. A host
// that previews a post asks this, so that the preview shows what the extension will do.
struct AttachmentKind {
  enum class Role { file, link, none };
  Role role = Role::none;
  // For a file: the type it is loaded in and the extension of its stored copy.
  std::string fileIdentifier = {};
  std::string fileExtension = {};
  // For people: "PDF document", "mail message", "image" or "link"; empty for none.
  std::string label = {};
};
AttachmentKind attachmentKind(const platform::ItemProvider& attachment);

// Whether the links of an item with `files` files and `links` links travel with its file.
bool linkTravelsWithFile(std::size_t files, std::size_t links);

// Why a link of such an item is dropped; empty when it travels (or there is none).
std::string whyLinkIsDropped(std::size_t files, std::size_t links);

// Why an attachment of no kind above is dropped.
inline constexpr std::string_view kUnsupportedKindReason =
    "only PDFs, images and mail messages are shared";

// `text` without the white space and line breaks at either end: every character with the
// Unicode White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Inner ones stay.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Logs "ShareExtension: <count> slot(s)" at info through the global logger, located at the
// caller's statement.
void logSlotCount(std::size_t count, log::SourceLocation where = log::SourceLocation::current());

}  // namespace tessary::extension
