/* "Share with Tessary" in the context menu of GNOME Files (a libnautilus-extension-4 module).
 * It is offered when every selected item is a local file of a kind Tessary shares, and runs
 * tessary-share with their paths, detached, so that GNOME Files never waits on it. What is
 * shared and how stays with tessary-share. */

#include <gio/gio.h>
#include <glib.h>
#include <nautilus-extension.h>
#include <string.h>

/* Written at build time from the extension's own rule (host/shared_mime_types.cpp). */
#include "SharedTypes.h"

#define TESSARY_TYPE_MENU_PROVIDER (tessary_menu_provider_get_type())
G_DECLARE_FINAL_TYPE(TessaryMenuProvider, tessary_menu_provider, TESSARY, MENU_PROVIDER, GObject)

struct _TessaryMenuProvider {
  GObject parent_instance;
};

static void tessary_menu_provider_iface_init(NautilusMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(TessaryMenuProvider, tessary_menu_provider, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER,
                                                             tessary_menu_provider_iface_init))

static gboolean has_shared_type(NautilusFileInfo* file) {
  gboolean shared = FALSE;
  char* mime = nautilus_file_info_get_mime_type(file);
  for (const char* const* type = tessary_shared_mime_types; mime && *type && !shared; ++type)
    shared = g_content_type_is_a(mime, *type);
  for (const char* const* type = tessary_unshared_mime_types; mime && *type && shared; ++type)
    shared = !g_content_type_is_a(mime, *type);
  g_free(mime);
  char* name = nautilus_file_info_get_name(file);
  char* folded = name ? g_utf8_strdown(name, -1) : NULL;
  for (const char* const* ext = tessary_shared_extensions; folded && *ext && !shared; ++ext)
    shared = g_str_has_suffix(folded, *ext);
  g_free(folded);
  g_free(name);
  return shared;
}

/* The local path of a selected item that Tessary shares, or NULL. */
static char* shared_path(NautilusFileInfo* file) {
  char* scheme = nautilus_file_info_get_uri_scheme(file);
  const gboolean local = scheme && strcmp(scheme, "file") == 0;
  g_free(scheme);
  if (!local || nautilus_file_info_is_directory(file) || !has_shared_type(file))
    return NULL;
  GFile* location = nautilus_file_info_get_location(file);
  char* path = location ? g_file_get_path(location) : NULL;
  g_clear_object(&location);
  return path;
}

/* TESSARY_SHARE_PROGRAM when set; else the installed program; else tessary-share on PATH. */
static char* share_program(void) {
  const char* named = g_getenv("TESSARY_SHARE_PROGRAM");
  if (named && *named)
    return g_strdup(named);
  if (g_file_test(TESSARY_SHARE_INSTALLED_PROGRAM, G_FILE_TEST_IS_EXECUTABLE))
    return g_strdup(TESSARY_SHARE_INSTALLED_PROGRAM);
  return g_find_program_in_path("tessary-share");
}

static void share_activated(NautilusMenuItem* item, gpointer user_data) {
  (void)user_data;
  GPtrArray* paths = g_object_get_data(G_OBJECT(item), "tessary-paths");
  char* program = share_program();
  if (!program) {
    g_warning("Share with Tessary: tessary-share is not installed");
    return;
  }
  GPtrArray* argv = g_ptr_array_new();
  g_ptr_array_add(argv, program);
  g_ptr_array_add(argv, (gpointer) "--");
  for (guint i = 0; i < paths->len; ++i)
    g_ptr_array_add(argv, g_ptr_array_index(paths, i));
  g_ptr_array_add(argv, NULL);
  GError* error = NULL;
  /* Not waited for: GLib reaps it when it ends, and GNOME Files goes on at once. */
  if (!g_spawn_async(NULL, (char**)argv->pdata, NULL, G_SPAWN_STDIN_FROM_DEV_NULL, NULL, NULL, NULL,
                     &error)) {
    g_warning("Share with Tessary: %s", error->message);
    g_error_free(error);
  }
  g_ptr_array_free(argv, TRUE);
  g_free(program);
}

static GList* get_file_items(NautilusMenuProvider* provider, GList* files) {
  (void)provider;
  if (!files)
    return NULL;
  GPtrArray* paths = g_ptr_array_new_with_free_func(g_free);
  for (GList* file = files; file; file = file->next) {
    char* path = shared_path(NAUTILUS_FILE_INFO(file->data));
    if (!path) {
      g_ptr_array_unref(paths);
      return NULL;
    }
    g_ptr_array_add(paths, path);
  }
  NautilusMenuItem* item =
      nautilus_menu_item_new("TessaryShare::share", "Share with Tessary",
                             "Share the selected files with Tessary", "document-send");
  g_object_set_data_full(G_OBJECT(item), "tessary-paths", paths, (GDestroyNotify)g_ptr_array_unref);
  g_signal_connect(item, "activate", G_CALLBACK(share_activated), NULL);
  return g_list_append(NULL, item);
}

static void tessary_menu_provider_iface_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = get_file_items;
}

static void tessary_menu_provider_init(TessaryMenuProvider* self) {
  (void)self;
}

static void tessary_menu_provider_class_init(TessaryMenuProviderClass* klass) {
  (void)klass;
}

static void tessary_menu_provider_class_finalize(TessaryMenuProviderClass* klass) {
  (void)klass;
}

static GType provider_types[1];

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  tessary_menu_provider_register_type(module);
  provider_types[0] = TESSARY_TYPE_MENU_PROVIDER;
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  *types = provider_types;
  *num_types = G_N_ELEMENTS(provider_types);
}
