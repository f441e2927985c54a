#pragma once

// Calls back once when a window has drawn its first frame on screen: the moment a person can
// first see it, which is what the sheet reports as "shown" and what its start is timed to.

#include <gtk/gtk.h>

#include <functional>

namespace tessary::sheet {

// Call before the window is presented. `drawn` runs on the main thread, once.
void onFirstFrame(GtkWindow* window, std::function<void()> drawn);

}  // namespace tessary::sheet
