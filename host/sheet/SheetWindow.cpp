#include "host/sheet/SheetWindow.h"

#include <glib/gi18n-lib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/Placeholders.h"
#include "host/sheet/FirstFrame.h"
#include "host/sheet/SheetRowItem.h"

namespace tessary::sheet {

namespace {

constexpr int kIconPixels = 32;
// The tallest the list of attachments opens: about eight rows.
constexpr int kListPixels = 420;
// Rows in the list for the first frame. A row is at least its icon and margins (44 pixels) tall,
// so these fill kListPixels whatever the font: the window opens at the size the whole list gives
// it. Before it has a size, the list view makes a widget for up to 200 rows, whose thumbnails
// would all be asked for.
constexpr guint kFirstFrameRows = 16;

using desktop::substitute;

std::string counted(const char* singular, const char* plural, std::size_t n) {
  return substitute(g_dngettext(GETTEXT_PACKAGE, singular, plural, n), "{count}",
                    std::to_string(n));
}

// The widgets of one row, kept on the row's box so that binding a recycled row finds them.
struct RowWidgets {
  GtkWidget* image;
  GtkWidget* name;
  GtkWidget* details;
  GtkWidget* reason;
};

GtkWidget* plainLabel(const char* cssClass) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Names come from the file system and the web: shown as text, never read as markup.
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  if (cssClass)
    gtk_widget_add_css_class(label, cssClass);
  return label;
}

GIcon* iconFor(const SheetRow& row) {
  if (!row.mime.empty()) {
    gchar* type = g_content_type_from_mime_type(row.mime.c_str());
    GIcon* icon = g_content_type_get_icon(type ? type : row.mime.c_str());
    g_free(type);
    return icon;
  }
  // A link has no file and no type of its own: it is shown as the web page it names.
  if (row.path.empty())
    return g_content_type_get_icon("text/html");
  return g_content_type_get_icon("application/octet-stream");
}

bool wantsThumbnail(const SheetRow& row) {
  return !row.path.empty() && row.mime.starts_with("image/");
}

void thumbnailArrived(GObject* item, GParamSpec*, gpointer image) {
  if (GdkPaintable* thumbnail = rowThumbnail(TESSARY_SHEET_ROW_ITEM(item)))
    gtk_image_set_from_paintable(GTK_IMAGE(image), thumbnail);
}

GtkShortcut* shortcut(const char* triggers, GtkShortcutFunc run, gpointer self) {
  return gtk_shortcut_new(gtk_shortcut_trigger_parse_string(triggers),
                          gtk_callback_action_new(run, self, nullptr));
}

// A window title is a line of the header and a property on the display server. One of millions of
// characters makes the server refuse the request (BadLength, which ends the program) and cairo
// the header's surface, and none of it past the first line's worth can be read anyway.
constexpr glong kTitleCharacters = 1000;

std::string windowTitle(const std::string& title) {
  if (g_utf8_strlen(title.c_str(), static_cast<gssize>(title.size())) <= kTitleCharacters)
    return title;
  const char* end = g_utf8_offset_to_pointer(title.c_str(), kTitleCharacters);
  return std::string(title.c_str(), end) + "\u2026";
}

}  // namespace

SheetWindow::SheetWindow(SheetRequest request, Handlers handlers)
    : request_(std::move(request)), handlers_(std::move(handlers)) {
  window_ = gtk_window_new();
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), windowTitle(request_.title).c_str());
  // As tall as its rows need, up to the list's bound (buildAttachments).
  gtk_window_set_default_size(GTK_WINDOW(window_), 540, -1);

  // The sheet's own buttons replace the window's: closing it is Cancel.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_title_buttons(GTK_HEADER_BAR(header), FALSE);
  // Plain labels: a mnemonic button's accessible name would be its text twice.
  cancelButton_ = gtk_button_new_with_label(_("Cancel"));
  postButton_ = gtk_button_new_with_label(_("Post"));
  gtk_widget_add_css_class(postButton_, "suggested-action");
  gtk_widget_set_tooltip_text(postButton_, _("Post (Ctrl+Enter)"));
  gtk_widget_set_tooltip_text(cancelButton_, _("Cancel (Escape)"));
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), cancelButton_);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), postButton_);
  gtk_window_set_titlebar(GTK_WINDOW(window_), header);
  g_signal_connect_swapped(postButton_, "clicked",
                           G_CALLBACK(+[](SheetWindow* self) { self->post(); }), this);
  g_signal_connect_swapped(cancelButton_, "clicked",
                           G_CALLBACK(+[](SheetWindow* self) { self->cancel(); }), this);
  g_signal_connect_swapped(window_, "close-request", G_CALLBACK(+[](SheetWindow* self) -> gboolean {
                             self->cancel();
                             // The program ends the window; GTK must not destroy it first.
                             return TRUE;
                           }),
                           this);

  GtkEventController* keys = gtk_shortcut_controller_new();
  // Before the note sees the keys: Ctrl+Enter would otherwise be a line break.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       shortcut(
                                           "<Control>Return|<Control>KP_Enter",
                                           [](GtkWidget*, GVariant*, gpointer self) -> gboolean {
                                             static_cast<SheetWindow*>(self)->post();
                                             return TRUE;
                                           },
                                           this));
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       shortcut(
                                           "Escape",
                                           [](GtkWidget*, GVariant*, gpointer self) -> gboolean {
                                             static_cast<SheetWindow*>(self)->cancel();
                                             return TRUE;
                                           },
                                           this));
  gtk_widget_add_controller(window_, keys);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_margin_top(content, 12);
  gtk_widget_set_margin_bottom(content, 18);
  gtk_widget_set_margin_start(content, 18);
  gtk_widget_set_margin_end(content, 18);

  note_ = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(note_), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(note_), 8);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(note_), 8);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(note_), 8);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(note_), 8);
  GtkWidget* noteLabel = gtk_label_new_with_mnemonic(_("_Note"));
  gtk_label_set_xalign(GTK_LABEL(noteLabel), 0);
  gtk_widget_add_css_class(noteLabel, "heading");
  // Alt+N comes back to the note, and the label is the note's accessible name (a text view has
  // none of its own). Naming it again with a property would read "Note Note".
  gtk_label_set_mnemonic_widget(GTK_LABEL(noteLabel), note_);
  GtkWidget* noteScroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(noteScroller), TRUE);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(noteScroller), 110);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(noteScroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(noteScroller), note_);
  gtk_box_append(GTK_BOX(content), noteLabel);
  gtk_box_append(GTK_BOX(content), noteScroller);

  // GNOME Files offers the sheet for any selection: one with nothing to share says so here, and
  // only a note can be posted.
  for (const SheetRow& row : request_.rows)
    anyShared_ = anyShared_ || row.shared;
  postReason_ = plainLabel("caption");
  gtk_label_set_wrap(GTK_LABEL(postReason_), TRUE);
  gtk_label_set_text(GTK_LABEL(postReason_),
                     _("Nothing here can be shared: only PDFs, images and mail messages are. "
                       "Write a note to post it alone."));
  gtk_box_append(GTK_BOX(content), postReason_);
  g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(note_)), "changed",
                           G_CALLBACK(+[](SheetWindow* self) { self->updatePostButton(); }), this);
  updatePostButton();

  gtk_box_append(GTK_BOX(content), buildAttachments());

  progress_ = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(progress_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 _("Storing"), -1);
  gtk_widget_set_margin_top(progress_, 6);
  gtk_widget_set_visible(progress_, FALSE);
  gtk_box_append(GTK_BOX(content), progress_);

  gtk_window_set_child(GTK_WINDOW(window_), content);
  gtk_window_set_focus(GTK_WINDOW(window_), note_);
  onFirstFrame(GTK_WINDOW(window_), [this] {
    firstFrameDrawn_ = true;
    if (handlers_.shown)
      handlers_.shown();
    // Outside the frame being painted: the rows to come change the list's size.
    afterFirstFrameSource_ = g_idle_add_once(
        [](gpointer self) {
          static_cast<SheetWindow*>(self)->afterFirstFrameSource_ = 0;
          static_cast<SheetWindow*>(self)->afterFirstFrame();
        },
        this);
  });
}

SheetWindow::~SheetWindow() {
  if (afterFirstFrameSource_ != 0)
    g_source_remove(afterFirstFrameSource_);
  for (TessarySheetRowItem* item : thumbnailsAfterFirstFrame_)
    g_object_unref(item);
  gtk_window_destroy(GTK_WINDOW(window_));
  g_object_unref(window_);
  g_object_unref(rows_);
}

void SheetWindow::afterFirstFrame() {
  const guint listed = g_list_model_get_n_items(G_LIST_MODEL(rows_));
  std::vector<gpointer> items;
  items.reserve(request_.rows.size() - listed);
  for (auto i = listed; i < request_.rows.size(); ++i)
    items.push_back(newRowItem(i));
  g_list_store_splice(rows_, listed, 0, items.data(), static_cast<guint>(items.size()));
  for (gpointer item : items)
    g_object_unref(item);

  std::vector<TessarySheetRowItem*> waiting;
  waiting.swap(thumbnailsAfterFirstFrame_);
  for (TessarySheetRowItem* item : waiting) {
    requestRowThumbnail(item, request_.rows[rowIndex(item)].path, kIconPixels * 2);
    g_object_unref(item);
  }
}

GtkWidget* SheetWindow::buildAttachments() {
  std::size_t shared = 0;
  for (const SheetRow& row : request_.rows)
    shared += row.shared ? 1 : 0;
  std::string heading = counted("{count} attachment", "{count} attachments", request_.rows.size());
  if (shared != request_.rows.size()) {
    heading =
        substitute(substitute(_("{attachments}, {count} not shared"), "{attachments}", heading),
                   "{count}", std::to_string(request_.rows.size() - shared));
  }
  GtkWidget* label = plainLabel("heading");
  gtk_label_set_text(GTK_LABEL(label), heading.c_str());
  gtk_widget_set_margin_top(label, 12);

  // An item per row, the rest after the first frame (afterFirstFrame); widgets only for the rows
  // on screen.
  rows_ = g_list_store_new(TESSARY_TYPE_SHEET_ROW_ITEM);
  std::vector<gpointer> items(std::min<std::size_t>(request_.rows.size(), kFirstFrameRows));
  for (guint i = 0; i < items.size(); ++i)
    items[i] = newRowItem(i);
  g_list_store_splice(rows_, 0, 0, items.data(), static_cast<guint>(items.size()));
  for (gpointer item : items)
    g_object_unref(item);

  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(setUpRow), nullptr);
  g_signal_connect(factory, "bind", G_CALLBACK(bindRow), this);
  g_signal_connect(factory, "unbind", G_CALLBACK(unbindRow), nullptr);
  GtkWidget* list = gtk_list_view_new(
      GTK_SELECTION_MODEL(gtk_no_selection_new(G_LIST_MODEL(g_object_ref(rows_)))), factory);
  gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 _("Attachments"), -1);

  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scroller), TRUE);
  // The window opens showing every row up to this height; a longer list scrolls, with a
  // scroll bar that is always shown (an overlay one appears only under the pointer, and a list
  // cut off at the bottom would look complete).
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 60);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kListPixels);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_vexpand(box, TRUE);
  gtk_box_append(GTK_BOX(box), label);
  gtk_box_append(GTK_BOX(box), scroller);
  return box;
}

void SheetWindow::setUpRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_top(row, 6);
  gtk_widget_set_margin_bottom(row, 6);
  gtk_widget_set_margin_start(row, 10);
  gtk_widget_set_margin_end(row, 10);
  // The icon only repeats what the kind says: screen readers skip it.
  GtkWidget* image = GTK_WIDGET(
      g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
  auto* widgets = new RowWidgets{.image = image,
                                 .name = plainLabel(nullptr),
                                 .details = plainLabel("dim-label"),
                                 .reason = plainLabel("caption")};
  gtk_image_set_pixel_size(GTK_IMAGE(widgets->image), kIconPixels);
  gtk_widget_set_valign(widgets->image, GTK_ALIGN_CENTER);
  gtk_label_set_ellipsize(GTK_LABEL(widgets->name), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_single_line_mode(GTK_LABEL(widgets->name), TRUE);
  gtk_widget_add_css_class(widgets->details, "caption");
  gtk_label_set_wrap(GTK_LABEL(widgets->reason), TRUE);
  // The list is measured with each row at its natural width: a wrapping label's is its whole
  // text on one line, and the window would open too short for the lines it wraps into. Narrower
  // than the row ever is, it is measured with as many lines as it shows, or one more.
  gtk_label_set_max_width_chars(GTK_LABEL(widgets->reason), 40);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(texts, TRUE);
  gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(texts), widgets->name);
  gtk_box_append(GTK_BOX(texts), widgets->details);
  gtk_box_append(GTK_BOX(texts), widgets->reason);
  gtk_box_append(GTK_BOX(row), widgets->image);
  gtk_box_append(GTK_BOX(row), texts);
  g_object_set_data_full(G_OBJECT(row), "tessary-row", widgets,
                         [](gpointer data) { delete static_cast<RowWidgets*>(data); });
  gtk_list_item_set_child(listItem, row);
}

void SheetWindow::bindRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer data) {
  auto* self = static_cast<SheetWindow*>(data);
  auto* item = TESSARY_SHEET_ROW_ITEM(gtk_list_item_get_item(listItem));
  GtkWidget* rowBox = gtk_list_item_get_child(listItem);
  auto* widgets = static_cast<RowWidgets*>(g_object_get_data(G_OBJECT(rowBox), "tessary-row"));
  const SheetRow& row = self->request_.rows[rowIndex(item)];

  gtk_label_set_text(GTK_LABEL(widgets->name), row.name.c_str());
  std::string details = row.kind;
  if (row.size) {
    gchar* size = g_format_size(*row.size);
    details += (details.empty() ? "" : " \u00B7 ") + std::string(size);
    g_free(size);
  }
  gtk_label_set_text(GTK_LABEL(widgets->details), details.c_str());
  gtk_widget_set_visible(widgets->reason, !row.shared);
  if (!row.shared)
    gtk_label_set_text(GTK_LABEL(widgets->reason),
                       substitute(_("Not shared: {reason}"), "{reason}",
                                  row.reason.empty() ? _("unknown") : row.reason)
                           .c_str());
  // A row that will not be shared stays readable but steps back.
  gtk_widget_set_opacity(rowBox, row.shared ? 1.0 : 0.55);

  // The focus moves from row to row, and what has it is the list's own row widget, our box's
  // parent: it gets the whole row as its name, or a screen reader would say only "list item".
  if (GtkWidget* listRow = gtk_widget_get_parent(rowBox)) {
    std::string name = row.name + ", " + details;
    if (!row.shared)
      name = substitute(_("{row}, not shared"), "{row}", name);
    gtk_accessible_update_property(GTK_ACCESSIBLE(listRow), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   name.c_str(), -1);
  }

  if (GdkPaintable* thumbnail = rowThumbnail(item)) {
    gtk_image_set_from_paintable(GTK_IMAGE(widgets->image), thumbnail);
  } else {
    GIcon* icon = iconFor(row);
    gtk_image_set_from_gicon(GTK_IMAGE(widgets->image), icon);
    g_object_unref(icon);
    if (wantsThumbnail(row)) {
      const gulong handler =
          g_signal_connect(item, "notify::thumbnail", G_CALLBACK(thumbnailArrived), widgets->image);
      g_object_set_data(G_OBJECT(listItem), "tessary-thumbnail-handler", GSIZE_TO_POINTER(handler));
      // The icon is enough for the first frame: decoding starts once it is on screen.
      if (self->firstFrameDrawn_)
        requestRowThumbnail(item, row.path, kIconPixels * 2);
      else
        self->thumbnailsAfterFirstFrame_.push_back(TESSARY_SHEET_ROW_ITEM(g_object_ref(item)));
    }
  }
}

void SheetWindow::unbindRow(GtkSignalListItemFactory*, GtkListItem* listItem, gpointer) {
  const gulong handler =
      GPOINTER_TO_SIZE(g_object_steal_data(G_OBJECT(listItem), "tessary-thumbnail-handler"));
  if (handler != 0)
    g_signal_handler_disconnect(gtk_list_item_get_item(listItem), handler);
}

void SheetWindow::present() {
  gtk_window_present(GTK_WINDOW(window_));
}

void SheetWindow::updatePostButton() {
  if (answered_)
    return;
  const bool noted =
      gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(note_))) > 0;
  const bool offered = anyShared_ || noted;
  gtk_widget_set_sensitive(postButton_, offered);
  gtk_widget_set_visible(postReason_, !offered);
}

void SheetWindow::post() {
  // Ctrl+Enter asks too; it does what the button would.
  if (answered_ || !gtk_widget_get_sensitive(postButton_))
    return;
  answered_ = true;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(note_));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string note(text);
  g_free(text);

  // From here on the post cannot be taken back: nothing but the progress is live.
  gtk_widget_set_sensitive(postButton_, FALSE);
  gtk_widget_set_sensitive(cancelButton_, FALSE);
  gtk_widget_set_sensitive(note_, FALSE);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), _("Storing\u2026"));
  gtk_widget_set_visible(progress_, TRUE);
  if (handlers_.posted)
    handlers_.posted(std::move(note));
}

void SheetWindow::cancel() {
  if (answered_)
    return;
  answered_ = true;
  if (handlers_.cancelled)
    handlers_.cancelled();
}

void SheetWindow::showProgress(std::uint64_t stored, std::uint64_t total) {
  const double fraction =
      total == 0 ? 1.0 : static_cast<double>(std::min(stored, total)) / static_cast<double>(total);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
  gchar* storedText = g_format_size(stored);
  gchar* totalText = g_format_size(total);
  const std::string text = substitute(
      substitute(_("Stored {stored} of {total}"), "{stored}", storedText), "{total}", totalText);
  g_free(storedText);
  g_free(totalText);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), text.c_str());
  // The bar's text is not in the accessibility tree; its description is.
  gtk_accessible_update_property(GTK_ACCESSIBLE(progress_), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 text.c_str(), -1);
}

}  // namespace tessary::sheet
