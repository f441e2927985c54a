#pragma once

// One row of the sheet's list model: the index of its attachment in the request, and the
// thumbnail once it has been made. The list view makes widgets only for the rows on screen, and
// a row asks for its thumbnail only when a widget first shows it, so a request of thousands of
// images reads only the few that are looked at.

#include <gtk/gtk.h>

#include <string>

G_BEGIN_DECLS
#define TESSARY_TYPE_SHEET_ROW_ITEM (tessary_sheet_row_item_get_type())
G_DECLARE_FINAL_TYPE(TessarySheetRowItem, tessary_sheet_row_item, TESSARY, SHEET_ROW_ITEM, GObject)
G_END_DECLS

namespace tessary::sheet {

// A new item for the attachment at `index`; the caller owns the reference.
TessarySheetRowItem* newRowItem(guint index);
guint rowIndex(TessarySheetRowItem* item);

// The thumbnail, or null until one has been made (and for ever when none can be). The item
// notifies "thumbnail" when it arrives.
GdkPaintable* rowThumbnail(TessarySheetRowItem* item);

// Starts making a thumbnail of the image at `path` on a worker thread, unless one was asked for
// already. The image is decoded and scaled there; the texture is set on the main thread.
void requestRowThumbnail(TessarySheetRowItem* item, const std::string& path, int pixels);

}  // namespace tessary::sheet
