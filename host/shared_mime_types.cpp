// tessary-shared-mime-types TYPES entry TEMPLATE OUTPUT
// tessary-shared-mime-types TYPES header OUTPUT
//
// The types the program shares, as the extension's own rule decides for each MIME type of TYPES
// (one a line, as update-mime-database writes mime/types), for the desktop's entry points that
// decide before running tessary-share whether to offer it. Made from that one rule, they and the
// program cannot disagree.
//
// "entry" writes TEMPLATE to OUTPUT with "@SHARED_MIME_TYPES@" replaced by every such type, each
// followed by ";". A file manager that matches its files' types against an entry's list exactly,
// with no wildcards and no subclasses (Thunar's Send To), needs them all spelled out.
//
// "header" writes a C header for GNOME Files' module, which asks GIO of each file: the types a
// shared file's type is (a subclass of, or within a whole media type), the types within those it
// must not be, and the name endings of shared kinds that have no MIME type. A whole media type
// stands for its types where the program shares most of them, so that types defined beyond
// shared-mime-info's own (a new image format) are offered as the program shares them. The header
// is checked against every type of TYPES before it is written.
//
// Run at build time against the content-type database that XDG_DATA_DIRS names. It needs GIO,
// which tells a type's subclasses apart; without it the lists would be wrong, so it fails.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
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

bool isShared(const UniformType& type) {
  return tessary::extension::attachmentKind(TypeOnlyProvider(type)).role ==
         tessary::extension::AttachmentKind::Role::file;
}

bool isShared(const std::string& mimeType) {
  const auto type = UniformType::forMIMEType(mimeType);
  return type && isShared(*type);
}

bool isA(const std::string& mimeType, const std::vector<std::string>& others) {
  return std::any_of(others.begin(), others.end(), [&](const std::string& other) {
    return tessary::desktop::mimeTypeIsA(mimeType, other);
  });
}

// Those of `types` that are not a subclass of another of them.
std::vector<std::string> mostGeneral(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& type : types) {
    const bool within = std::any_of(types.begin(), types.end(), [&](const std::string& other) {
      return other != type && tessary::desktop::mimeTypeIsA(type, other);
    });
    if (!within)
      out.push_back(type);
  }
  return out;
}

// The module's rule, as the header states it.
struct ModuleRule {
  std::vector<std::string> shared;
  std::vector<std::string> unshared;
  std::vector<std::string> extensions;
  bool shares(const std::string& mimeType) const {
    return isA(mimeType, shared) && !isA(mimeType, unshared);
  }
};

ModuleRule moduleRule(const std::vector<std::string>& all, const std::vector<std::string>& shared) {
  ModuleRule rule;
  std::map<std::string, std::pair<std::size_t, std::size_t>> media;  // shared, all
  for (const std::string& type : all) {
    auto& [sharedCount, count] = media[type.substr(0, type.find('/')) + "/*"];
    ++count;
    if (std::binary_search(shared.begin(), shared.end(), type))
      ++sharedCount;
  }
  for (const auto& [wildcard, counts] : media) {
    if (counts.second > 1 && counts.first * 2 > counts.second)
      rule.shared.push_back(wildcard);
  }
  std::vector<std::string> rest;
  for (const std::string& type : shared) {
    if (!isA(type, rule.shared))
      rest.push_back(type);
  }
  for (std::string& type : mostGeneral(rest))
    rule.shared.push_back(std::move(type));
  std::vector<std::string> unshared;
  for (const std::string& type : all) {
    if (!std::binary_search(shared.begin(), shared.end(), type) && isA(type, rule.shared))
      unshared.push_back(type);
  }
  rule.unshared = mostGeneral(unshared);
  // Kinds stored as files that only a name tells apart.
  for (const UniformType& type : UniformType::all()) {
    if (type.mimeTypes().empty() && isShared(type)) {
      for (const std::string& extension : type.filenameExtensions())
        rule.extensions.push_back("." + extension);
    }
  }
  return rule;
}

std::string cList(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "static const char* const " + name + "[] = {\n";
  for (const std::string& item : items)
    out += "    \"" + item + "\",\n";
  return out + "    0,\n};\n";
}

std::string header(const ModuleRule& rule) {
  return "/* Made by tessary-shared-mime-types from the extension's rule: do not edit. */\n"
         "#ifndef TESSARY_SHARED_TYPES_H\n#define TESSARY_SHARED_TYPES_H\n\n"
         "/* A file is shared when its MIME type is one of the first list, a subclass of one or\n"
         " * within a whole media type of it, and is none of the second nor a subclass of one; or\n"
         " * when its name ends, in lower case, in one of the third. */\n" +
         cList("tessary_shared_mime_types", rule.shared) +
         cList("tessary_unshared_mime_types", rule.unshared) +
         cList("tessary_shared_extensions", rule.extensions) + "\n#endif\n";
}

std::optional<std::string> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool writeAll(const char* path, const std::string& text) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output << text;
  output.close();
  return static_cast<bool>(output);
}

int fail(const std::string& message) {
  std::cerr << "tessary-shared-mime-types: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (!((mode == "entry" && argc == 5) || (mode == "header" && argc == 4)))
    return fail(
        "usage: tessary-shared-mime-types TYPES entry TEMPLATE OUTPUT\n"
        "       tessary-shared-mime-types TYPES header OUTPUT");
  if (!tessary::desktop::mimeTypeIsA("image/x-portable-pixmap", "image/x-portable-anymap"))
    return fail("GIO cannot be loaded, or its database knows no subclasses");

  std::ifstream types(argv[1]);
  if (!types)
    return fail(std::string("cannot read ") + argv[1]);
  std::vector<std::string> all;
  std::vector<std::string> shared;
  for (std::string line; std::getline(types, line);) {
    if (line.empty())
      continue;
    all.push_back(line);
    if (isShared(line))
      shared.push_back(line);
  }
  std::sort(shared.begin(), shared.end());
  if (!std::binary_search(shared.begin(), shared.end(), "application/pdf") ||
      !std::binary_search(shared.begin(), shared.end(), "image/png"))
    return fail(std::string(argv[1]) + " lacks PDF or PNG: not a content-type database");

  if (mode == "header") {
    const ModuleRule rule = moduleRule(all, shared);
    for (const std::string& type : all) {
      if (rule.shares(type) != std::binary_search(shared.begin(), shared.end(), type))
        return fail("the module's lists and the program disagree on " + type);
    }
    if (!writeAll(argv[3], header(rule)))
      return fail(std::string("cannot write ") + argv[3]);
    return 0;
  }

  std::string list;
  for (const std::string& type : shared)
    list += type + ";";
  auto text = readAll(argv[3]);
  if (!text)
    return fail(std::string("cannot read ") + argv[3]);
  constexpr std::string_view kPlaceholder = "@SHARED_MIME_TYPES@";
  const std::size_t at = text->find(kPlaceholder);
  if (at == std::string::npos)
    return fail(std::string(argv[3]) + " has no " + std::string(kPlaceholder));
  text->replace(at, kPlaceholder.size(), list);
  if (!writeAll(argv[4], *text))
    return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
