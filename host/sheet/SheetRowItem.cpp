/*
 * Keeps one list row's index and its picture, which is made at most once, off the main thread. A
 * request copies its inputs into a job and starts a GTask; the worker reads only that job, and the
 * completion callback stores the texture and notifies listeners. The item's fields are therefore
 * touched only outside the worker, and need no lock.
 */
#include "host/sheet/SheetRowItem.h"

#include "host/sheet/Thumbnail.h"

struct _TessarySheetRowItem {
  GObject parent_instance;
  guint index;
  GdkTexture* thumbnail;
  // Set by the first request and never cleared, so a failed decode is not tried again.
  gboolean thumbnailRequested;
};

G_DEFINE_FINAL_TYPE(TessarySheetRowItem, tessary_sheet_row_item, G_TYPE_OBJECT)

namespace {

// GObject reserves property id 0, so ids start at 1 and slot 0 of the array stays null.
enum { kPropThumbnail = 1, kPropCount };
GParamSpec* properties[kPropCount];

void rowItemGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* item = TESSARY_SHEET_ROW_ITEM(object);
  if (id == kPropThumbnail)
    g_value_set_object(value, item->thumbnail);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void rowItemDispose(GObject* object) {
  // Dispose can run more than once; clearing the pointer makes a second run harmless.
  g_clear_object(&TESSARY_SHEET_ROW_ITEM(object)->thumbnail);
  G_OBJECT_CLASS(tessary_sheet_row_item_parent_class)->dispose(object);
}

struct ThumbnailJob {
  std::string path;
  int pixels;
};

// On a worker thread: the image scaled to fit `pixels`, or nothing (decodeThumbnail).
void makeThumbnail(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* job = static_cast<const ThumbnailJob*>(data);
  GdkPixbuf* pixbuf = tessary::sheet::decodeThumbnail(job->path, job->pixels);
  // The destroy function frees the pixbuf if nobody collects the result.
  g_task_return_pointer(task, pixbuf, pixbuf ? g_object_unref : nullptr);
}

// On the main thread, when the worker is done.
void thumbnailMade(GObject* source, GAsyncResult* result, gpointer) {
  auto* item = TESSARY_SHEET_ROW_ITEM(source);
  // Takes over the worker's reference, which is dropped below once the texture exists.
  auto* pixbuf = static_cast<GdkPixbuf*>(g_task_propagate_pointer(G_TASK(result), nullptr));
  if (!pixbuf)
    return;
  g_clear_object(&item->thumbnail);
  item->thumbnail = gdk_texture_new_for_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  // Comes after the texture is stored, because handlers read it back from the item.
  g_object_notify_by_pspec(G_OBJECT(item), properties[kPropThumbnail]);
}

}  // namespace

static void tessary_sheet_row_item_class_init(TessarySheetRowItemClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->get_property = rowItemGetProperty;
  object->dispose = rowItemDispose;
  properties[kPropThumbnail] =
      g_param_spec_object("thumbnail", nullptr, nullptr, GDK_TYPE_PAINTABLE,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object, kPropCount, properties);
}

// GObject zero-fills instances: no thumbnail, none requested.
static void tessary_sheet_row_item_init(TessarySheetRowItem*) {}

namespace tessary::sheet {

TessarySheetRowItem* newRowItem(guint index) {
  auto* item =
      static_cast<TessarySheetRowItem*>(g_object_new(TESSARY_TYPE_SHEET_ROW_ITEM, nullptr));
  item->index = index;
  return item;
}

guint rowIndex(TessarySheetRowItem* item) {
  return item->index;
}

GdkPaintable* rowThumbnail(TessarySheetRowItem* item) {
  return item->thumbnail ? GDK_PAINTABLE(item->thumbnail) : nullptr;
}

void requestRowThumbnail(TessarySheetRowItem* item, const std::string& path, int pixels) {
  if (item->thumbnailRequested)
    return;
  item->thumbnailRequested = TRUE;
  // The task holds the item until it is done, so a row scrolled away still gets its picture.
  GTask* task = g_task_new(item, nullptr, thumbnailMade, nullptr);
  g_task_set_task_data(task, new ThumbnailJob{path, pixels},
                       [](gpointer data) { delete static_cast<ThumbnailJob*>(data); });
  g_task_run_in_thread(task, makeThumbnail);
  // The running thread keeps its own reference to the task.
  g_object_unref(task);
}

}  // namespace tessary::sheet
