#include "host/sheet/ToolkitEnvironment.h"

#include <string_view>

namespace tessary::sheet {

std::vector<std::pair<std::string, std::string>> toolkitEnvironment(
    const std::function<const char*(const char*)>& lookup) {
  std::vector<std::pair<std::string, std::string>> settings;
  // A renderer asked for by name is drawn with, GL or not; cairo never needs GL.
  const char* renderer = lookup("GSK_RENDERER");
  const bool unnamed = renderer == nullptr || *renderer == '\0';
  // Named, so that GTK does not try GL first and say on standard error that it is off.
  if (unnamed)
    settings.emplace_back("GSK_RENDERER", "cairo");
  if (unnamed || std::string_view(renderer) == "cairo") {
    const char* debug = lookup("GDK_DEBUG");
    if (debug == nullptr || *debug == '\0')
      settings.emplace_back("GDK_DEBUG", "gl-disable");
    else
      settings.emplace_back("GDK_DEBUG", std::string(debug) + ",gl-disable");
  }
  if (const char* vfs = lookup("GIO_USE_VFS"); vfs == nullptr || *vfs == '\0')
    settings.emplace_back("GIO_USE_VFS", "local");
  return settings;
}

}  // namespace tessary::sheet
