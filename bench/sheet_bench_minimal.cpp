// The floor for the desktop sheet's start: GTK's own minimal window, one text field in it, timed
// to its first frame exactly as tessary-share-sheet is. It prints {"event":"shown"} and exits.

#include <gtk/gtk.h>
#include <unistd.h>

#include "host/sheet/FirstFrame.h"

int main() {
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
