#pragma once

// Turns the attachments of the command line into files and links, and says what the extension
// will make of each one, so that the host can warn about what would silently be left out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ShareArguments.h"
#include "platform/Env.h"
#include "platform/Expected.h"
#include "platform/ExtensionItem.h"
#include "platform/URL.h"

namespace tessary::host {

struct Attachment {
  // The argument as given, for messages.
  std::string argument;
  // A file: its absolute path, with the argument's bytes kept. Empty for a link. Plain bytes
  // rather than a std::filesystem::path, which keeps each of its components as a path of its
  // own: several hundred bytes for each of the thousands of files a post may share.
  std::string path;
  std::uintmax_t size = 0;
  // A link: the URL. None for a file.
  std::optional<platform::URL> link;
  // A file read through a descriptor (--fd): the name it is shared under, since its path is the
  // descriptor's own (/proc/PID/fd/N) and names nothing.
  std::optional<std::string> name;
};

struct Item {
  std::optional<std::string> title;
  std::vector<Attachment> attachments;
};

// An existing path is a file, whatever it looks like; otherwise text with a scheme is a link
// ("file:" URLs name files). A file must be a readable regular file whose absolute path the
// system takes. The error's message names the attachment and says what is wrong with it; its
// code is non-zero (EMFILE, ENFILE, ENOMEM) when the system, not the attachment, was short of
// something. A relative path is taken from the working directory. Each file is looked up once,
// through `env`, and never kept open: a post may share more files than a process may hold open.
platform::Expected<Attachment> resolveAttachment(const std::string& argument,
                                                 platform::Env& env = platform::Env::Default());

// The file open on `descriptor.fd`, to be read through the descriptor: it must be a regular file
// opened for reading, not a folder, a socket, a pipe, a descriptor opened for writing only or as a
// mere path (O_PATH). The path is /proc/PID/fd/N, which reaches the same open file from this
// process and its children even once it has been deleted or moved. The error's message names the
// descriptor and says what is wrong with it.
platform::Expected<Attachment> resolveDescriptor(const DescriptorArgument& descriptor,
                                                 platform::Env& env = platform::Env::Default());

// All items, or the first attachment's error. The working directory is read once for all.
platform::Expected<std::vector<Item>> resolveItems(const std::vector<ItemArguments>& items,
                                                   platform::Env& env = platform::Env::Default());

// The attachments of `items` resolved one at a time, in order, as resolveItems does, each handed
// to `take` with the index of its item as soon as it is resolved, so that a caller that keeps
// only what it makes of them never holds them all. Stops at the first error and answers it.
std::optional<platform::Error> resolveEachAttachment(
    const std::vector<ItemArguments>& items,
    const std::function<void(std::size_t item, Attachment attachment)>& take,
    platform::Env& env = platform::Env::Default());

// What becomes of one attachment in a post, by the extension's own rules (only PDFs, mail
// messages and images become files; a link only rides along with the single file of its item).
struct AttachmentPreview {
  enum class Fate { file, link, ignored };
  Fate fate = Fate::ignored;
  // For people: the file name or the link's text, made printable.
  std::string name;
  // "PDF document", "mail message", "image", "link", or the type that is not shared; for an
  // attachment that is shared, empty when the preview was made without KindsOf::everyAttachment.
  std::string kind;
  std::optional<std::uintmax_t> size;
  // Why it is ignored; empty otherwise.
  std::string reason;
};

struct ItemPreview {
  std::optional<std::string> title;
  std::vector<AttachmentPreview> attachments;
};

// Which attachments the preview names the kind of. Naming a kind can load the content-type
// database (GIO): a post that shows no sheet needs the kinds of the ignored attachments only,
// for their warnings.
enum class KindsOf { everyAttachment, ignoredOnly };

// The preview of one attachment, made with `provider`, the provider made for it; what becomes of
// a link depends on the rest of its item too (see dropLinksThatDoNotTravel).
AttachmentPreview previewAttachment(const Attachment& attachment,
                                    const platform::ItemProvider& provider, KindsOf kinds);

// Marks ignored, with the reason, the links among an item's previews that do not travel with a
// file of the item.
void dropLinksThatDoNotTravel(std::vector<AttachmentPreview>& previews);

// `providers[i][j]` is the provider made for `items[i].attachments[j]`.
std::vector<ItemPreview> previewItems(
    const std::vector<Item>& items,
    const std::vector<std::vector<std::shared_ptr<platform::ItemProvider>>>& providers,
    KindsOf kinds = KindsOf::everyAttachment);

// `text` safe to show on a terminal: valid UTF-8 with control characters replaced by "?".
std::string printable(std::string_view text);

// "532 bytes", "12.4 kB", "3.1 MB".
std::string formatSize(std::uintmax_t bytes);

}  // namespace tessary::host
