#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Env.h"

namespace tessary::desktop {

// The desktop's database of content types (shared-mime-info). Content sniffing and descriptions
// come from the desktop's GIO library, loaded the first time one of them is asked for, never at
// start-up: a post whose files are known by their names does not load it at all. Without the
// library those calls answer none. Any thread.

// The MIME type of a file named `fileName` (may be empty) that starts with `head`: its name's
// pattern, else its content's magic. "application/octet-stream" when nothing matches.
std::optional<std::string> guessMIMEType(std::string_view fileName, std::string_view head);

// Whether `mimeType` is `other`, an alias of it or a subclass of it; `other` may be a whole media
// type such as "image/*".
bool mimeTypeIsA(std::string_view mimeType, std::string_view other);

// The description of `mimeType` in the user's language ("PDF document"), none for a type the
// database does not know.
std::optional<std::string> mimeTypeDescription(std::string_view mimeType);

// The name `mimeType` has in the database when it knows the type (mime/<type>.xml in the XDG
// data folders) or knows it as an alias of another (mime/aliases); none otherwise. Read from the
// files directly, without loading any library.
std::optional<std::string> canonicalMIMEType(platform::Env& env, std::string_view mimeType);

// The extension a file of `mimeType` is given: the first "*.ext" pattern of the type's own
// definition (mime/<type>.xml in the XDG data folders, the user's first), without the dot. Read
// from the files directly, without loading any library.
std::optional<std::string> preferredExtensionForMIMEType(platform::Env& env,
                                                         std::string_view mimeType);

}  // namespace tessary::desktop
