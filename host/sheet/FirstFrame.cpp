#include "host/sheet/FirstFrame.h"

namespace tessary::sheet {

namespace {

struct Watch {
  std::function<void()> drawn;
  GdkSurface* surface = nullptr;
  bool mappedWhenPainting = false;
  gulong beforePaint = 0;
  gulong afterPaint = 0;
};

// A frame paints the surface only when it is mapped at the start of the frame's paint phase
// (mapping invalidates all of it); a frame that began before the map drew nothing yet.
void beforePaint(GdkFrameClock*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->mappedWhenPainting = gdk_surface_get_mapped(watch->surface);
}

void afterPaint(GdkFrameClock* clock, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->mappedWhenPainting)
    return;
  g_signal_handler_disconnect(clock, watch->beforePaint);
  g_signal_handler_disconnect(clock, watch->afterPaint);
  const auto drawn = std::move(watch->drawn);
  delete watch;
  drawn();
}

void realized(GtkWidget* widget, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(realized), data);
  watch->surface = gtk_native_get_surface(GTK_NATIVE(widget));
  GdkFrameClock* clock = gdk_surface_get_frame_clock(watch->surface);
  watch->beforePaint = g_signal_connect(clock, "before-paint", G_CALLBACK(beforePaint), watch);
  watch->afterPaint = g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), watch);
}

}  // namespace

void onFirstFrame(GtkWindow* window, std::function<void()> drawn) {
  g_signal_connect_after(window, "realize", G_CALLBACK(realized),
                         new Watch{.drawn = std::move(drawn)});
}

}  // namespace tessary::sheet
