#pragma once

// What the sheet tells GTK through the environment before GTK starts. Opening a display costs a
// GTK program about half its start in OpenGL alone: the driver and, with Mesa, its compiler are
// loaded and asked for their configurations, although a window of a few rows draws as fast with
// cairo (named as the renderer, so that GTK does not try GL first and report it off). And GIO's
// default file system loads a module and asks a daemon on the session bus for
// its mounts, although the sheet reads only local files and reads them itself. A choice the
// environment already makes (a renderer, GTK's or GIO's own debugging or file system) is kept.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::sheet {

// The variables to set, in order, given `lookup` (the environment: null for a variable that is
// not set). Each is set only where the environment does not decide already.
std::vector<std::pair<std::string, std::string>> toolkitEnvironment(
    const std::function<const char*(const char*)>& lookup);

}  // namespace tessary::sheet
