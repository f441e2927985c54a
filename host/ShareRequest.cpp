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
  auto resolved = resolveItems(arguments.nautilusSelection ? selection : arguments.items);
  if (!resolved)
    return RequestRefusal{statusFor(resolved.error()), resolved.error().message};
  auto note = noteFromArguments(env, arguments);
  if (!note)
    return RequestRefusal{statusFor(note.error()), note.error().message};

  ShareRequest request;
  request.note = std::move(note).value();
  std::vector<std::vector<std::shared_ptr<platform::ItemProvider>>> providers;
  providers.reserve(resolved->size());
  request.inputItems.reserve(resolved->size());
  for (const Item& item : resolved.value()) {
    platform::ExtensionItem extensionItem;
    extensionItem.attributedTitle =
        item.title ? std::optional<std::string>(platform::makeValidUtf8(*item.title))
                   : std::nullopt;
    auto& itemProviders = providers.emplace_back();
    itemProviders.reserve(item.attachments.size());
    for (const Attachment& attachment : item.attachments)
      itemProviders.push_back(providerFor(attachment));
    extensionItem.attachments = itemProviders;
    request.inputItems.emplace_back(std::move(extensionItem));
  }
  // With a note, or with --sheet=none, no sheet shows what is shared: neither the kinds nor the
  // files for thumbnails (a path is several hundred bytes for each of thousands of files).
  const bool sheetMayShow = !request.note && arguments.sheet != SheetChoice::none;
  if (sheetMayShow) {
    request.attachmentPaths.reserve(resolved->size());
    for (const Item& item : resolved.value()) {
      auto& paths = request.attachmentPaths.emplace_back();
      paths.reserve(item.attachments.size());
      for (const Attachment& attachment : item.attachments)
        paths.push_back(attachment.path);
    }
  }
  request.previews = previewItems(resolved.value(), providers,
                                  sheetMayShow ? KindsOf::everyAttachment : KindsOf::ignoredOnly);
  request.anyFile =
      std::any_of(request.previews.begin(), request.previews.end(), [](const ItemPreview& item) {
        return std::any_of(item.attachments.begin(), item.attachments.end(),
                           [](const auto& a) { return a.fate == AttachmentPreview::Fate::file; });
      });
  return request;
}

}  // namespace tessary::host
