#pragma once

// The desktop compose sheet: a header bar with Cancel and Post, the note, and one row per
// attachment. It only shows and reports; talking to the host is the program's business.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/sheet/SheetProtocol.h"
#include "host/sheet/SheetRowItem.h"

namespace tessary::sheet {

class SheetWindow {
 public:
  struct Handlers {
    // The window has drawn its first frame.
    std::function<void()> shown;
    // Post, by its button or Ctrl+Enter, with the note exactly as typed. Called once.
    std::function<void(std::string note)> posted;
    // Cancel, by its button, Escape or closing the window, before any post. Called once.
    std::function<void()> cancelled;
  };

  SheetWindow(SheetRequest request, Handlers handlers);
  ~SheetWindow();
  SheetWindow(const SheetWindow&) = delete;
  SheetWindow& operator=(const SheetWindow&) = delete;

  void present();
  // After a post: `stored` of `total` bytes are in the package.
  void showProgress(std::uint64_t stored, std::uint64_t total);

 private:
  GtkWidget* buildAttachments();
  void post();
  void cancel();
  // What waits for the first frame: the rows past the first screenful, and the thumbnails.
  void afterFirstFrame();
  // Post is offered when something would be shared or the note has text.
  void updatePostButton();

  static void setUpRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer);
  static void bindRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer data);
  static void unbindRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer);

  SheetRequest request_;
  Handlers handlers_;
  // One item per row; until the first frame only the first screenful.
  GListStore* rows_ = nullptr;
  // Rows bound before the first frame whose thumbnails are asked for after it (each held).
  std::vector<TessarySheetRowItem*> thumbnailsAfterFirstFrame_;
  bool firstFrameDrawn_ = false;
  guint afterFirstFrameSource_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* postButton_ = nullptr;
  GtkWidget* cancelButton_ = nullptr;
  GtkWidget* note_ = nullptr;
  GtkWidget* progress_ = nullptr;
  // Says why Post is not offered, while it is not.
  GtkWidget* postReason_ = nullptr;
  bool anyShared_ = false;
  bool answered_ = false;
};

}  // namespace tessary::sheet
