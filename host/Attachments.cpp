#include "host/Attachments.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <locale>

#include "TessaryShareExtension/ClassifyAttachments.h"
#include "desktop/Placeholders.h"
#include "desktop/UniformType.h"
#include "platform/Utf8.h"

namespace tessary::host {

namespace {

constexpr const char* kTextDomain = "tessary-share";
#define _(text) ::dgettext(kTextDomain, text)

// The decimal point of the user's numeric locale (LC_ALL, LC_NUMERIC, LANG), "." when it is not
// a locale of this system.
char decimalPoint() {
  try {
    return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
    return '.';
  }
}

// How the preview names a kind the extension shares: as the content-type database does, in the
// user's language ("PDF-Dokument"), or by the extension's word for it.
std::string kindFor(const extension::AttachmentKind& kind) {
  if (kind.role == extension::AttachmentKind::Role::link)
    return _("link");
  if (!kind.fileIdentifier.empty()) {
    if (const auto type = desktop::UniformType::withIdentifier(kind.fileIdentifier)) {
      if (auto described = type->localizedDescription())
        return printable(*described);
    }
  }
  if (kind.label == "PDF document")
    return _("PDF document");
  if (kind.label == "mail message")
    return _("mail message");
  if (kind.label == "image")
    return _("image");
  return kind.label;
}

}  // namespace
namespace {

namespace fs = std::filesystem;

platform::Error attachmentError(const std::string& argument, const std::string& problem) {
  return platform::Error{std::string(platform::kPosixErrorDomain), 0,
                         "\"" + printable(argument) + "\": " + problem};
}

// The system is short of something, rather than the attachment being at fault.
bool isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Env::checkRegularFile answers whether the extension will be able to open the file, without
// opening it: each file of a post is looked up here once, with that check.
// `opened` is the outcome of Env::checkRegularFile for `path`; `workingDirectory` is read once
// for every relative argument of the command line (empty when it could not be read).
platform::Expected<Attachment> resolveFile(const std::string& argument, const fs::path& path,
                                           const platform::Expected<std::uintmax_t>& opened,
                                           const fs::path& workingDirectory) {
  if (!opened) {
    const int error = static_cast<int>(opened.error().code);
    if (error == EISDIR)
      return attachmentError(argument, _("is a directory, not a file"));
    if (error == EINVAL)
      return attachmentError(argument, _("is not a regular file"));
    if (isShortage(error)) {
      return platform::Error{
          std::string(platform::kPosixErrorDomain), error,
          desktop::substitute(desktop::substitute(_("cannot check \"{name}\": {error}"), "{name}",
                                                  printable(argument)),
                              "{error}", std::strerror(error))};
    }
    // A path that leads nowhere says so plainly; the rest is a file that is there and refused.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
      return attachmentError(argument, std::strerror(error));
    return attachmentError(argument, desktop::substitute(_("cannot be read: {error}"), "{error}",
                                                         std::strerror(error)));
  }
  if (!path.is_absolute() && workingDirectory.empty())
    return attachmentError(argument,
                           _("its full path cannot be found: the working directory is gone"));
  // As `workingDirectory / path` would join them, without parsing either into components.
  std::string absolute;
  if (!path.is_absolute()) {
    absolute = workingDirectory.native();
    if (!absolute.ends_with('/'))
      absolute += '/';
  }
  absolute += path.native();
  // The extension opens the file by its absolute path. One longer than the system takes would
  // pass the open, made relative to the working directory, and then fail to copy.
  if (absolute.size() >= PATH_MAX)
    return attachmentError(
        argument, desktop::substitute(_("its full path is longer than the system allows ({count} "
                                        "bytes)"),
                                      "{count}", std::to_string(PATH_MAX - 1)));
  Attachment attachment;
  attachment.argument = argument;
  attachment.path = std::move(absolute);
  attachment.size = *opened;
  return attachment;
}

fs::path currentWorkingDirectory() {
  std::error_code error;
  fs::path directory = fs::current_path(error);
  return error ? fs::path() : directory;
}

platform::Expected<Attachment> resolveAttachmentIn(const std::string& argument,
                                                   const fs::path& workingDirectory,
                                                   platform::Env& env) {
  if (argument.empty())
    return attachmentError(argument, _("an empty attachment names nothing"));
  const fs::path asPath(argument);
  // An existing path is a file, even a dangling symbolic link; only what is not there may be a
  // URL. The open answers for the common case, a file that is there.
  const auto opened = env.checkRegularFile(asPath);
  if (opened || env.fileType(asPath, /*followLinks=*/false) != platform::Env::FileType::none)
    return resolveFile(argument, asPath, opened, workingDirectory);
  auto url = platform::URL::read(argument);
  if (!url) {
    if (url.error().message == platform::URL::kNoScheme)
      return attachmentError(argument, _("no such file, and not a URL"));
    return attachmentError(argument, url.error().message);
  }
  if (url->isFileURL()) {
    const fs::path path = url->path();
    return resolveFile(argument, path, env.checkRegularFile(path), workingDirectory);
  }
  Attachment attachment;
  attachment.argument = argument;
  attachment.link = std::move(url).value();
  return attachment;
}

// The name of the file a descriptor's path shows: its last component, without the mark of a
// deleted file. None when the path is no file's ("socket:[42]", "anon_inode:...").
std::optional<std::string> nameFromDescriptorPath(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.empty() || path.front() != '/')
    return std::nullopt;
  if (path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  std::string name = fs::path(path).filename().native();
  if (name.empty())
    return std::nullopt;
  return name;
}

}  // namespace

platform::Expected<Attachment> resolveDescriptor(const DescriptorArgument& descriptor,
                                                 platform::Env& env) {
  const std::string argument = "--fd " + std::to_string(descriptor.fd);
  const auto described = env.inspectDescriptor(descriptor.fd);
  if (!described) {
    if (described.error().isPosix(EBADF))
      return attachmentError(argument, _("is not an open descriptor"));
    return attachmentError(argument, desktop::substitute(_("cannot be read: {error}"), "{error}",
                                                         described.error().message));
  }
  if (described->pathOnly)
    return attachmentError(argument, _("is opened as a path only (O_PATH), not for reading"));
  const unsigned format = described->fileFormat;
  if (format == S_IFDIR)
    return attachmentError(argument, _("is a directory, not a file"));
  if (format == S_IFSOCK)
    return attachmentError(argument, _("is a socket, not a file"));
  if (format == S_IFIFO)
    return attachmentError(argument, _("is a pipe, not a file"));
  if (format != S_IFREG)
    return attachmentError(argument, _("is not a regular file"));
  if (!described->readable)
    return attachmentError(argument, _("is not opened for reading"));
  Attachment attachment;
  attachment.argument = argument;
  attachment.path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(descriptor.fd);
  attachment.size = described->size;
  attachment.name = descriptor.name ? descriptor.name : nameFromDescriptorPath(described->path);
  if (!attachment.name)
    attachment.name = "file-" + std::to_string(descriptor.fd);
  return attachment;
}

platform::Expected<Attachment> resolveAttachment(const std::string& argument, platform::Env& env) {
  return resolveAttachmentIn(argument, currentWorkingDirectory(), env);
}

std::optional<platform::Error> resolveEachAttachment(
    const std::vector<ItemArguments>& items,
    const std::function<void(std::size_t item, Attachment attachment)>& take, platform::Env& env) {
  // Once for the whole command line: it does not change between two arguments.
  const fs::path workingDirectory = currentWorkingDirectory();
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const auto& argument : items[i].attachments) {
      auto attachment = resolveAttachmentIn(argument, workingDirectory, env);
      if (!attachment)
        return attachment.error();
      take(i, std::move(attachment).value());
    }
    for (const auto& descriptor : items[i].descriptors) {
      auto attachment = resolveDescriptor(descriptor, env);
      if (!attachment)
        return attachment.error();
      take(i, std::move(attachment).value());
    }
  }
  return std::nullopt;
}

platform::Expected<std::vector<Item>> resolveItems(const std::vector<ItemArguments>& items,
                                                   platform::Env& env) {
  std::vector<Item> resolved(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    resolved[i].title = items[i].title;
    resolved[i].attachments.reserve(items[i].attachments.size() + items[i].descriptors.size());
  }
  auto error = resolveEachAttachment(
      items,
      [&resolved](std::size_t item, Attachment attachment) {
        resolved[item].attachments.push_back(std::move(attachment));
      },
      env);
  if (error)
    return std::move(*error);
  return resolved;
}

AttachmentPreview previewAttachment(const Attachment& attachment,
                                    const platform::ItemProvider& provider, KindsOf kinds) {
  AttachmentPreview entry;
  entry.name = printable(attachment.link   ? attachment.argument
                         : attachment.name ? *attachment.name
                                           : fs::path(attachment.path).filename().string());
  if (!attachment.link)
    entry.size = attachment.size;
  // The extension's own rules decide, so the preview shows what it will do.
  const extension::AttachmentKind kind = extension::attachmentKind(provider);
  if (kinds == KindsOf::everyAttachment || kind.role == extension::AttachmentKind::Role::link)
    entry.kind = kindFor(kind);
  if (kind.role == extension::AttachmentKind::Role::file) {
    entry.fate = AttachmentPreview::Fate::file;
  } else if (kind.role == extension::AttachmentKind::Role::link) {
    entry.fate = AttachmentPreview::Fate::link;
  } else {
    const auto types = provider.registeredTypeIdentifiers();
    entry.kind = types.empty() ? std::string(_("unknown type"))
                               : printable(desktop::localizedDescription(types.front()));
    entry.reason = _("only PDFs, images and mail messages are shared");
  }
  return entry;
}

void dropLinksThatDoNotTravel(std::vector<AttachmentPreview>& previews) {
  std::size_t fileCount = 0, linkCount = 0;
  for (const auto& entry : previews) {
    fileCount += entry.fate == AttachmentPreview::Fate::file ? 1 : 0;
    linkCount += entry.fate == AttachmentPreview::Fate::link ? 1 : 0;
  }
  const std::string reason = extension::whyLinkIsDropped(fileCount, linkCount);
  if (reason.empty())
    return;
  for (auto& entry : previews) {
    if (entry.fate == AttachmentPreview::Fate::link) {
      entry.fate = AttachmentPreview::Fate::ignored;
      entry.reason = reason;
    }
  }
}

std::vector<ItemPreview> previewItems(
    const std::vector<Item>& items,
    const std::vector<std::vector<std::shared_ptr<platform::ItemProvider>>>& providers,
    KindsOf kinds) {
  std::vector<ItemPreview> previews;
  previews.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    ItemPreview& preview = previews.emplace_back();
    preview.title = item.title;
    preview.attachments.reserve(item.attachments.size());
    for (std::size_t j = 0; j < item.attachments.size(); ++j)
      preview.attachments.push_back(
          previewAttachment(item.attachments[j], *providers.at(i).at(j), kinds));
    dropLinksThatDoNotTravel(preview.attachments);
  }
  return previews;
}

std::string printable(std::string_view text) {
  // Control characters, the C1 ones (U+0080 to U+009F) included, could drive the terminal.
  const std::string valid = platform::makeValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += '?';
    } else if (byte == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string formatSize(std::uintmax_t bytes) {
  if (bytes < 1000) {
    return desktop::substitute(::dngettext(kTextDomain, "{count} byte", "{count} bytes",
                                           static_cast<unsigned long>(bytes)),
                               "{count}", std::to_string(bytes));
  }
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  // In the user's form ("1,8 kB"): the program keeps the C locale for numbers, so that no
  // format or parse of a file depends on it, and takes only the decimal point from theirs.
  std::string number = buffer;
  if (const char point = decimalPoint(); point != '.')
    std::replace(number.begin(), number.end(), '.', point);
  return number + " " + kUnits[unit];
}

}  // namespace tessary::host
