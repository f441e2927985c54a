#pragma once

#include <string_view>

namespace tessary::extension {

// The layout of the package handed to the main application, which reads it by these names:
//   <identifier>.tessary-package/
//     Files/       the stored copies
//     Info.json    the manifest
inline constexpr std::string_view kPackageSuffix = ".tessary-package";
inline constexpr std::string_view kFilesFolderName = "Files";
inline constexpr std::string_view kManifestFileName = "Info.json";

}  // namespace tessary::extension
