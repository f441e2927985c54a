#pragma once

// The command line's share request made ready for the extension: the items it will see, with
// their providers, the preview of what the extension will make of them, and the note. Every
// attachment is checked and the note read here, before anything is made. With
// --nautilus-selection the attachments are read from the file manager's variables here too.

#include <any>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/Attachments.h"
#include "host/ShareArguments.h"
#include "platform/Env.h"

namespace tessary::host {

struct ShareRequest {
  // One platform::ExtensionItem per item, as the extension context hands them out.
  std::vector<std::any> inputItems;
  std::vector<ItemPreview> previews;
  // Beside each preview's attachment: the file it is (empty for a link), for a sheet's
  // thumbnails and icons. Empty when no sheet may show (a note, or --sheet=none).
  std::vector<std::vector<std::filesystem::path>> attachmentPaths;
  // From --note or --note-file, made valid UTF-8 as a sheet's text field would hold it, with
  // everything else (spaces, line breaks, a final newline) kept. None when neither was given.
  std::optional<std::string> note;
  // Whether any attachment will become a file of the package.
  bool anyFile = false;
};

// Why no request could be made, and the exit status that says so: a usage error for what the
// command line names, a plain failure when the system was short of descriptors or memory.
struct RequestRefusal {
  int status = kExitUsage;
  std::string message;
};

std::variant<ShareRequest, RequestRefusal> makeShareRequest(platform::Env& env,
                                                            const ShareArguments& arguments);

}  // namespace tessary::host
