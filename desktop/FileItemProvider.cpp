#include "desktop/FileItemProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "desktop/SharedMimeInfo.h"
#include "platform/Dispatch.h"
#include "platform/Env.h"
#include "platform/Utf8.h"

namespace tessary::desktop {

using platform::Env;
using platform::Error;
using platform::Expected;
using platform::FileDescriptor;
using platform::globalQueue;
using platform::makeValidUtf8;
using platform::SecurityScope;
using platform::unavailableCoercionError;
using platform::URL;

namespace {

// Enough for the signatures of every type in the table; a PDF header may sit anywhere in the
// first kilobyte.
constexpr std::size_t kSniffLength = 4096;

// Linux has no sandbox gate on files a person chose to share; access is always granted.
class GrantingScope final : public SecurityScope {
 public:
  bool startAccessing() override { return true; }
  void stopAccessing() override {}
};

const std::shared_ptr<SecurityScope>& grantingScope() {
  static const auto* scope = new std::shared_ptr<SecurityScope>(std::make_shared<GrantingScope>());
  return *scope;
}

std::string normalised(std::string text) {
  if (!text.starts_with('/')) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(text, error);
    if (!error)
      text = absolute.native();
  }
  // "folder/" names the folder; without the slash its name is the last component.
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// The first bytes of a regular file, or none when it cannot be read. Anything else (a FIFO, a
// device) is not read at all: opening or reading it could block.
std::optional<std::string> headOfRegularFile(const std::string& path) {
  Expected<FileDescriptor> fd = Env::Default().openRegularFile(path);
  if (!fd)
    return std::nullopt;
  std::string bytes(kSniffLength, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The type of the file at `path`, which the caller knows is not a folder, named `*givenName` or by
// its path.
UniformType typeOfFile(const std::string& path, const std::string* givenName = nullptr) {
  const std::filesystem::path name =
      givenName ? std::filesystem::path(*givenName) : std::filesystem::path(path).filename();
  const std::string extension = name.extension().native();
  if (extension.size() > 1) {
    if (auto type = UniformType::withFilenameExtension(std::string_view(extension).substr(1)))
      return *type;
  }
  // The content first: a file of a shared kind under a name that claims something else
  // ("scan.download", "data.bin") is still that kind.
  const std::optional<std::string> head = headOfRegularFile(path);
  if (head) {
    if (auto type = uniformTypeForContent(*head))
      return *type;
  }
  // Then the name and content together, for kinds beyond the table (an AVIF image, a word
  // processor's document), which only the content-type database knows.
  if (auto mimeType = guessMIMEType(name.native(), head.value_or(std::string()))) {
    if (auto type = UniformType::forMIMEType(*mimeType))
      return *type;
  }
  return UniformType::data();
}

std::string nameOf(const std::string& path) {
  return std::filesystem::path(path).filename().native();
}

}  // namespace

std::optional<UniformType> uniformTypeForContent(std::string_view bytes) {
  const std::optional<std::string> mimeType = guessMIMEType({}, bytes);
  if (!mimeType)
    return std::nullopt;
  std::optional<UniformType> type = UniformType::forMIMEType(*mimeType);
  if (type && type->isDynamic())
    return std::nullopt;
  return type;
}

FileItemProvider::FileItemProvider(const std::filesystem::path& path)
    : path_(normalised(path.native())),
      type_(isFolder(path_) ? UniformType::folder() : typeOfFile(path_)) {}

FileItemProvider::FileItemProvider(std::string path, RegularFile known)
    : path_(normalised(std::move(path))),
      name_(known.name ? std::make_unique<const std::string>(std::move(*known.name)) : nullptr),
      type_(typeOfFile(path_, name_.get())) {}

std::vector<std::string> FileItemProvider::registeredTypeIdentifiers() const {
  return {type_.identifier()};
}

bool FileItemProvider::hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const {
  return conforms(type_.identifier(), typeIdentifier);
}

std::optional<std::string> FileItemProvider::suggestedName() const {
  const std::string name = name_ ? *name_ : nameOf(path_);
  if (name.empty())
    return std::nullopt;
  return makeValidUtf8(name);
}

void FileItemProvider::loadFileRepresentation(const std::string& typeIdentifier,
                                              FileCompletion completion) {
  if (!hasItemConformingToTypeIdentifier(typeIdentifier)) {
    globalQueue().async([completion = std::move(completion), typeIdentifier] {
      completion(std::nullopt, unavailableCoercionError(typeIdentifier));
    });
    return;
  }
  globalQueue().async(
      [completion = std::move(completion), path = path_, folder = type_ == UniformType::folder()] {
        // The file was there when it was shared; it may have gone or been locked since, or been
        // replaced by something that is no file at all.
        int error = 0;
        if (folder) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
          error = fd < 0 ? errno : 0;
          if (fd >= 0)
            ::close(fd);
        } else if (const Expected<std::uintmax_t> checked = Env::Default().checkRegularFile(path);
                   !checked) {
          error = static_cast<int>(checked.error().code);
        }
        if (error != 0) {
          completion(std::nullopt,
                     Error::posix(error, "opening \"" + makeValidUtf8(nameOf(path)) + "\""));
          return;
        }
        completion(URL::fileURL(path).withSecurityScope(grantingScope()), std::nullopt);
      });
}

void FileItemProvider::loadItem(const std::string& typeIdentifier, ItemCompletion completion) {
  const bool served = conforms(UniformType::fileURL().identifier(), typeIdentifier) ||
                      hasItemConformingToTypeIdentifier(typeIdentifier);
  if (!served) {
    globalQueue().async([completion = std::move(completion), typeIdentifier] {
      completion(std::any(), unavailableCoercionError(typeIdentifier));
    });
    return;
  }
  globalQueue().async([completion = std::move(completion), path = path_] {
    completion(std::any(URL::fileURL(path).withSecurityScope(grantingScope())), std::nullopt);
  });
}

}  // namespace tessary::desktop
