// tessary-shared-mime-types TYPES TEMPLATE OUTPUT
//
// Writes TEMPLATE to OUTPUT with "@SHARED_MIME_TYPES@" replaced by every MIME type of TYPES (one
// a line, as update-mime-database writes mime/types) that the program shares, each followed by
// ";". A file manager that matches its files' types against an entry's list exactly, with no
// wildcards and no subclasses (Thunar's Send To), needs them all spelled out; made from the
// extension's own rule, the list and the program cannot disagree.
//
// Run at build time against the content-type database that XDG_DATA_DIRS names. It needs GIO,
// which tells a type's subclasses apart; without it the list would be wrong, so it fails.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "TessaryShareExtension/ClassifyAttachments.h"
#include "desktop/SharedMimeInfo.h"
#include "desktop/UniformType.h"
#include "platform/ItemProvider.h"

namespace {

using tessary::desktop::UniformType;
using tessary::platform::ItemProvider;

// A file of one type, as the program makes it for a file it is given, and nothing more: the
// classification reads only the declared types.
class TypeOnlyProvider final : public ItemProvider {
 public:
  explicit TypeOnlyProvider(UniformType type) : type_(type) {}
  std::vector<std::string> registeredTypeIdentifiers() const override {
    return {type_.identifier()};
  }
  bool hasItemConformingToTypeIdentifier(std::string_view identifier) const override {
    const auto other = UniformType::withIdentifier(identifier);
    return other && type_.conformsTo(*other);
  }
  std::optional<std::string> suggestedName() const override { return std::nullopt; }
  void loadFileRepresentation(const std::string& identifier, FileCompletion completion) override {
    completion(std::nullopt, tessary::platform::unavailableCoercionError(identifier));
  }
  void loadItem(const std::string& identifier, ItemCompletion completion) override {
    completion({}, tessary::platform::unavailableCoercionError(identifier));
  }

 private:
  UniformType type_;
};

bool isShared(const std::string& mimeType) {
  const auto type = UniformType::forMIMEType(mimeType);
  if (!type)
    return false;
  return tessary::extension::attachmentKind(TypeOnlyProvider(*type)).role ==
         tessary::extension::AttachmentKind::Role::file;
}

int fail(const std::string& message) {
  std::cerr << "tessary-shared-mime-types: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return fail("usage: tessary-shared-mime-types TYPES TEMPLATE OUTPUT");
  if (!tessary::desktop::mimeTypeIsA("image/x-portable-pixmap", "image/x-portable-anymap"))
    return fail("GIO cannot be loaded, or its database knows no subclasses");

  std::ifstream types(argv[1]);
  if (!types)
    return fail(std::string("cannot read ") + argv[1]);
  std::vector<std::string> shared;
  for (std::string line; std::getline(types, line);) {
    if (!line.empty() && isShared(line))
      shared.push_back(line);
  }
  std::sort(shared.begin(), shared.end());
  if (std::find(shared.begin(), shared.end(), "application/pdf") == shared.end() ||
      std::find(shared.begin(), shared.end(), "image/png") == shared.end())
    return fail(std::string(argv[1]) + " lacks PDF or PNG: not a content-type database");
  std::string list;
  for (const std::string& type : shared)
    list += type + ";";

  std::ifstream templateFile(argv[2], std::ios::binary);
  if (!templateFile)
    return fail(std::string("cannot read ") + argv[2]);
  std::ostringstream buffer;
  buffer << templateFile.rdbuf();
  std::string text = buffer.str();
  constexpr std::string_view kPlaceholder = "@SHARED_MIME_TYPES@";
  const std::size_t at = text.find(kPlaceholder);
  if (at == std::string::npos)
    return fail(std::string(argv[2]) + " has no " + std::string(kPlaceholder));
  text.replace(at, kPlaceholder.size(), list);

  std::ofstream output(argv[3], std::ios::binary | std::ios::trunc);
  output << text;
  output.close();
  if (!output)
    return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
