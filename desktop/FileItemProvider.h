#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/UniformType.h"
#include "platform/ItemProvider.h"

namespace tessary::desktop {

// A shared file or folder on disk.
//
// Its one registered type is settled when the provider is made: a folder is public.folder; a
// file's type comes from its extension, and when the extension is missing or unknown, from its
// first bytes as shared-mime-info reads them, so that a PDF saved without an extension is still
// a PDF; then from its name and bytes together, for a kind that only shared-mime-info knows
// (UniformType::forMIMEType: an AVIF image is an image); what none of these recognises is
// public.data. Only a file whose extension the type table does not know loads the desktop's
// content-type library.
//
// Loads complete on the global queue, never on the caller's thread. Each load takes its own copy
// of the path, so the provider may be released while a load is in flight. The path is held as
// its bytes, in the provider itself: a std::filesystem::path keeps every component as a path of
// its own, several hundred bytes for each of the thousands of files a post may share at once.
class FileItemProvider final : public platform::ItemProvider {
 public:
  // A relative `path` is taken from the current directory now. The path keeps its bytes as they
  // are, UTF-8 or not.
  explicit FileItemProvider(const std::filesystem::path& path);

  // For a path its caller has just opened and found to be a regular file: no folder check, and
  // no look at the working directory when `path` is absolute. Only a file whose type the name
  // does not tell is opened again, for its first bytes. `name`, when given, is the file's name in
  // place of the path's last component, for its type and its suggested name: a path such as
  // /proc/PID/fd/N names no file.
  struct RegularFile {
    std::optional<std::string> name = std::nullopt;
  };
  FileItemProvider(std::string path, RegularFile known);

  std::filesystem::path path() const { return path_; }
  const UniformType& type() const { return type_; }

  std::vector<std::string> registeredTypeIdentifiers() const override;
  bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const override;

  // The file's own name, made valid UTF-8 (a Linux name is bytes; ill-formed sequences become
  // U+FFFD). None for a path without a name, such as "/".
  std::optional<std::string> suggestedName() const override;

  // The file URL of the path, with a security scope that always grants access; or a POSIX error
  // when the file can no longer be opened for reading (it vanished, or its permissions changed
  // since it was shared; a file is looked at, not opened: the one open is its reader's); or the
  // unavailable-coercion error for a type the file does not conform to.
  void loadFileRepresentation(const std::string& typeIdentifier,
                              FileCompletion completion) override;

  // The file URL of the path, as a platform::URL, for public.url, public.file-url and every type
  // the file's own type conforms to: the object form of a shared file is its URL, as with the
  // file loads. The file is not opened. Any other type gets an empty item and the
  // unavailable-coercion error.
  void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override;

 private:
  std::string path_;
  // The given name, if any: only a file shared through a descriptor has one, so that the many
  // others keep a pointer rather than an optional string each.
  std::unique_ptr<const std::string> name_;
  UniformType type_;
};

// The uniform type shared-mime-info sees in `bytes`, the start of a file: none when it finds no
// type the table knows (a type beyond it does not count). Exposed for tests.
std::optional<UniformType> uniformTypeForContent(std::string_view bytes);

}  // namespace tessary::desktop
