#pragma once

// The files a file manager hands to a script through its environment rather than on the command
// line. GNOME Files gives a script two variables: the selected items' URIs and, for local files,
// their paths, each one per line with a final line break.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"

namespace tessary::desktop {

// The variables GNOME Files sets for a script.
inline constexpr const char* kNautilusSelectedUrisVariable = "NAUTILUS_SCRIPT_SELECTED_URIS";
inline constexpr const char* kNautilusSelectedPathsVariable = "NAUTILUS_SCRIPT_SELECTED_FILE_PATHS";

// The selected files as paths, in the order given, ready to be attachments.
//
// The URIs are preferred when they are set and not empty: they are percent-encoded, so a name
// with a line break survives, which the list of paths cannot carry. Each URI must be a file URI
// of this machine (file:///..., or file://localhost/...); anything else (a folder on a server,
// the trash) fails with a message naming it, as those files cannot be copied from here. Without
// URIs the paths are taken one per line. Empty lines are skipped in both; no selection at all
// gives an empty list.
platform::Expected<std::vector<std::string>> nautilusSelection(
    std::optional<std::string_view> selectedUris, std::optional<std::string_view> selectedPaths);

}  // namespace tessary::desktop
