// The floor for the desktop sheet's start: GTK's own minimal window, one text field in it, timed
// to its first frame exactly as tessary-share-sheet is. It prints {"event":"shown"} and exits.
// With --sheet-environment it first tells GTK what the sheet tells it (no OpenGL, no GVfs), so
// that the sheet's own work can be told from what its start leaves out.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>

#include "host/sheet/FirstFrame.h"
#include "host/sheet/ToolkitEnvironment.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sheet-environment") == 0) {
    for (const auto& [name, value] : tessary::sheet::toolkitEnvironment(g_getenv))
      g_setenv(name.c_str(), value.c_str(), TRUE);
  }
  if (!gtk_init_check())
    return 3;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 540, 500);
  GtkWidget* entry = gtk_entry_new();
  gtk_window_set_child(GTK_WINDOW(window), entry);
  bool shown = false;
  tessary::sheet::onFirstFrame(GTK_WINDOW(window), [&shown] {
    static const char line[] = "{\"event\":\"shown\"}\n";
    (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
    shown = true;
  });
  gtk_window_present(GTK_WINDOW(window));
  while (!shown)
    g_main_context_iteration(nullptr, TRUE);
  return 0;
}
