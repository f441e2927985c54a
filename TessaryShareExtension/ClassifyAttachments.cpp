#include "TessaryShareExtension/ClassifyAttachments.h"

#include <libintl.h>

#include <optional>

#include "desktop/UniformType.h"
#include "ids/ZkUUID.h"
#include "log/ZkLogger.h"
#include "platform/Utf8.h"

namespace tessary::extension {
namespace {

// The UTF-8 forms of the White_Space characters. Each starts with a lead byte, so a match at
// either end of valid text is a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

struct Candidate {
  std::shared_ptr<platform::ItemProvider> provider;
  std::string identifier;
  std::string ext;
};

constexpr std::string_view kMail = "com.apple.mail.email";
constexpr std::string_view kMailEmlx = "com.apple.mail.emlx";
constexpr std::string_view kFallbackImageIdentifier = "public.tiff";
constexpr std::string_view kFallbackImageExtension = "tiff";

// An image is loaded in the type the provider lists first, whatever that type is: the provider
// knows best which of its representations is the faithful one.
std::string imageIdentifier(const platform::ItemProvider& provider) {
  const auto registered = provider.registeredTypeIdentifiers();
  return registered.empty() ? std::string(kFallbackImageIdentifier) : registered.front();
}

std::string imageExtension(const std::string& identifier) {
  const auto type = desktop::UniformType::withIdentifier(identifier);
  if (type && type->preferredFilenameExtension())
    return *type->preferredFilenameExtension();
  return std::string(kFallbackImageExtension);
}

std::optional<std::string> validText(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  return platform::makeValidUtf8(*text);
}

// The slots of a post in the making. Slots that load the same type share one SlotFileType, and the
// slots of one item share its title.
class SlotMaker {
 public:
  explicit SlotMaker(std::vector<Slot>& slots) : slots_(slots) {}

  // The title for the slots of the next item.
  void startItem(const std::optional<std::string>& title) {
    title_ = title ? std::make_shared<const std::string>(platform::makeValidUtf8(*title)) : nullptr;
  }

  void add(Candidate candidate) {
    Slot& slot = slots_.emplace_back();
    slot.key = ids::ZkId::fresh();
    slot.suggestedName = validText(candidate.provider->suggestedName());
    slot.fileProvider = std::move(candidate.provider);
    slot.fileType = typeOf(std::move(candidate.identifier), std::move(candidate.ext));
    slot.title = title_;
  }

 private:
  // Most posts load one type or a few: the types met so far are looked through, newest first.
  std::shared_ptr<const SlotFileType> typeOf(std::string identifier, std::string extension) {
    for (auto it = types_.rbegin(); it != types_.rend(); ++it) {
      if ((*it)->identifier == identifier && (*it)->extension == extension)
        return *it;
    }
    return types_.emplace_back(std::make_shared<const SlotFileType>(
        SlotFileType{std::move(identifier), std::move(extension)}));
  }

  std::vector<Slot>& slots_;
  std::vector<std::shared_ptr<const SlotFileType>> types_;
  std::shared_ptr<const std::string> title_;
};

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return std::string(text);
}

AttachmentKind attachmentKind(const platform::ItemProvider& attachment) {
  static const std::string pdf = desktop::UniformType::pdf().identifier();
  static const std::string image = desktop::UniformType::image().identifier();
  static const std::string url = desktop::UniformType::url().identifier();
  using Role = AttachmentKind::Role;
  if (attachment.hasItemConformingToTypeIdentifier(pdf))
    return {Role::file, pdf, "pdf", "PDF document"};
  if (attachment.hasItemConformingToTypeIdentifier(kMail))
    return {Role::file, std::string(kMail), "eml", "mail message"};
  if (attachment.hasItemConformingToTypeIdentifier(kMailEmlx))
    return {Role::file, std::string(kMailEmlx), "emlx", "mail message"};
  if (attachment.hasItemConformingToTypeIdentifier(image)) {
    std::string identifier = imageIdentifier(attachment);
    std::string ext = imageExtension(identifier);
    return {Role::file, std::move(identifier), std::move(ext), "image"};
  }
  if (attachment.hasItemConformingToTypeIdentifier(url))
    return {Role::link, {}, {}, "link"};
  return {};
}

bool linkTravelsWithFile(std::size_t files, std::size_t links) {
  return files == 1 && links == 1;
}

namespace {

// A translated text with its "{count}" replaced by `count`.
std::string withCount(std::string text, std::size_t count) {
  const std::size_t at = text.find("{count}");
  if (at != std::string::npos)
    text.replace(at, 7, std::to_string(count));
  return text;
}

}  // namespace

std::string whyLinkIsDropped(std::size_t files, std::size_t links) {
  if (links == 0 || linkTravelsWithFile(files, links))
    return {};
  // In the user's language: the reasons are shown to them.
  constexpr const char* kDomain = "tessary-share";
  if (files == 0)
    return ::dgettext(kDomain,
                      "a link is shared only together with a file of its item, and this item has "
                      "none");
  if (links > 1)
    return withCount(::dgettext(kDomain,
                                "an item's link is shared only when it is the item's one link, "
                                "and this item has {count}"),
                     links);
  return withCount(
      ::dngettext(kDomain,
                  "a link is shared only with the one file of its item, and this item has "
                  "{count} file",
                  "a link is shared only with the one file of its item, and this item has "
                  "{count} files",
                  files),
      files);
}

std::vector<Slot> classifyAttachments(const std::vector<platform::ExtensionItem>& items) {
  // Every attachment may become a slot: room for all at once, rather than the twice as much a
  // growing list ends up with, which a post of thousands of files holds until its manifest.
  std::size_t attachments = 0;
  for (const auto& item : items)
    attachments += item.attachments ? item.attachments->size() : 0;
  std::vector<Slot> slots;
  slots.reserve(attachments);
  SlotMaker maker(slots);
  for (const auto& item : items) {
    if (!item.attachments || item.attachments->empty())
      continue;
    maker.startItem(item.attributedTitle
                        ? std::optional(trimmingWhitespaceAndNewlines(*item.attributedTitle))
                        : std::nullopt);

    // The files become slots as they come; the item's link joins its file once the whole item
    // shows that it travels, so that no list of candidates as long as the item is kept aside.
    const std::size_t firstSlot = slots.size();
    std::vector<std::shared_ptr<platform::ItemProvider>> urlProviders;
    for (const auto& attachment : *item.attachments) {
      if (!attachment)
        continue;
      AttachmentKind kind = attachmentKind(*attachment);
      if (kind.role == AttachmentKind::Role::file) {
        maker.add({attachment, std::move(kind.fileIdentifier), std::move(kind.fileExtension)});
      } else if (kind.role == AttachmentKind::Role::link) {
        urlProviders.push_back(attachment);
      }
    }
    if (linkTravelsWithFile(slots.size() - firstSlot, urlProviders.size()))
      slots.back().urlProvider = urlProviders.front();
  }
  return slots;
}

void logSlotCount(std::size_t count, log::SourceLocation where) {
  log::log().emit(log::ZkLogLevel_info, "ShareExtension: " + std::to_string(count) + " slot(s)", {},
                  where);
}

}  // namespace tessary::extension
