#include "host/ShareRequest.h"

#include <libintl.h>

#include <algorithm>
#include <cerrno>

#include "desktop/FileItemProvider.h"
#include "desktop/FileManagerSelection.h"
#include "desktop/LinkItemProvider.h"
#include "desktop/Placeholders.h"
#include "platform/ExtensionItem.h"
#include "platform/Utf8.h"

namespace tessary::host {
namespace {

// The system, not the command line, was short of something: the same command may work later.
int statusFor(const platform::Error& error) {
  return error.isPosix(EMFILE) || error.isPosix(ENFILE) || error.isPosix(ENOMEM)
             ? kExitNotHandedOver
             : kExitUsage;
}

platform::Error cannotReadNote(const platform::Error& error) {
  return {error.domain, error.code,
          desktop::substitute(::dgettext("tessary-share", "cannot read the note: {error}"),
                              "{error}", error.message)};
}

platform::Expected<std::optional<std::string>> noteFromArguments(platform::Env& env,
                                                                 const ShareArguments& arguments) {
  if (arguments.note)
    return std::optional<std::string>(platform::makeValidUtf8(*arguments.note));
  if (!arguments.noteFile)
    return std::optional<std::string>();
  std::string bytes;
  if (*arguments.noteFile == "-") {
    auto read = env.readStandardInput();
    if (!read)
      return cannotReadNote(read.error());
    bytes = std::move(read).value();
  } else {
    auto read = env.readFile(*arguments.noteFile);
    if (!read)
      return cannotReadNote(read.error());
    bytes = std::move(read).value();
  }
  return std::optional<std::string>(platform::makeValidUtf8(bytes));
}

std::shared_ptr<platform::ItemProvider> providerFor(const Attachment& attachment) {
  if (attachment.link)
    return std::make_shared<desktop::LinkItemProvider>(*attachment.link);
  return std::make_shared<desktop::FileItemProvider>(
      attachment.path, desktop::FileItemProvider::RegularFile{.name = attachment.name});
}

}  // namespace

std::variant<ShareRequest, RequestRefusal> makeShareRequest(platform::Env& env,
                                                            const ShareArguments& arguments) {
  // The command line's own items, unless the file manager's selection replaces them: a copy of
  // the arguments of 100,000 files would be one more string for each.
  std::vector<ItemArguments> selection;
  if (arguments.nautilusSelection) {
    auto selected = desktop::nautilusSelection(
        env.environmentVariable(desktop::kNautilusSelectedUrisVariable),
        env.environmentVariable(desktop::kNautilusSelectedPathsVariable));
    if (!selected)
      return RequestRefusal{kExitUsage, selected.error().message};
    if (selected->empty())
      return RequestRefusal{
          kExitUsage,
          ::dgettext("tessary-share", "nothing to share: the file manager passed no selection")};
    selection = arguments.items;
    selection.resize(1);
    selection.front().attachments = std::move(selected).value();
  }
  const std::vector<ItemArguments>& items =
      arguments.nautilusSelection ? selection : arguments.items;

  // With a note, or with --sheet=none, no sheet shows what is shared: neither the kinds nor the
  // files for thumbnails (a path is several hundred bytes for each of thousands of files).
  const bool sheetMayShow =
      !arguments.note && !arguments.noteFile && arguments.sheet != SheetChoice::none;
  const KindsOf kinds = sheetMayShow ? KindsOf::everyAttachment : KindsOf::ignoredOnly;

  // Each attachment becomes its provider and its preview as soon as it is resolved, so that a
  // post of thousands of files never holds all its resolved attachments beside them.
  ShareRequest request;
  std::vector<platform::ExtensionItem> extensionItems(items.size());
  request.previews.resize(items.size());
  if (sheetMayShow)
    request.attachmentPaths.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t count = items[i].attachments.size() + items[i].descriptors.size();
    extensionItems[i].attributedTitle =
        items[i].title ? std::optional<std::string>(platform::makeValidUtf8(*items[i].title))
                       : std::nullopt;
    extensionItems[i].attachments.emplace().reserve(count);
    request.previews[i].title = items[i].title;
    request.previews[i].attachments.reserve(count);
    if (sheetMayShow)
      request.attachmentPaths[i].reserve(count);
  }
  const auto failed = resolveEachAttachment(items, [&](std::size_t item, Attachment attachment) {
    std::shared_ptr<platform::ItemProvider> provider = providerFor(attachment);
    request.previews[item].attachments.push_back(previewAttachment(attachment, *provider, kinds));
    if (sheetMayShow)
      request.attachmentPaths[item].emplace_back(std::move(attachment.path));
    extensionItems[item].attachments->push_back(std::move(provider));
  });
  if (failed)
    return RequestRefusal{statusFor(*failed), failed->message};
  auto note = noteFromArguments(env, arguments);
  if (!note)
    return RequestRefusal{statusFor(note.error()), note.error().message};
  request.note = std::move(note).value();

  request.inputItems.reserve(extensionItems.size());
  for (auto& extensionItem : extensionItems)
    request.inputItems.emplace_back(std::move(extensionItem));
  for (auto& preview : request.previews)
    dropLinksThatDoNotTravel(preview.attachments);
  request.anyFile =
      std::any_of(request.previews.begin(), request.previews.end(), [](const ItemPreview& item) {
        return std::any_of(item.attachments.begin(), item.attachments.end(),
                           [](const auto& a) { return a.fate == AttachmentPreview::Fate::file; });
      });
  return request;
}

}  // namespace tessary::host
