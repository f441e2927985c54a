/*
 * Provides two small GObject types that let extension code run outside a file manager: a type
 * module whose load and unload do nothing, and a file info that answers the NautilusFileInfo
 * interface from three stored fields. The fields are filled in by the constructor function after
 * g_object_new, so an object made any other way has a NULL uri and type. Getters that return
 * strings or a GFile give the caller a new one to release.
 */
#include "host/nautilus/testing/NautilusHost.h"

#include <gio/gio.h>

/* ---- The type module. */

typedef struct {
  GTypeModule parent_instance;
} TestTypeModule;
typedef struct {
  GTypeModuleClass parent_class;
} TestTypeModuleClass;

G_DEFINE_TYPE(TestTypeModule, test_type_module, G_TYPE_TYPE_MODULE)

static gboolean test_type_module_load(GTypeModule* module) {
  (void)module;
  /* g_type_module_use fails when load returns FALSE, so TRUE is needed even though there is
     nothing to load. */
  return TRUE;
}

static void test_type_module_unload(GTypeModule* module) {
  (void)module;
}

static void test_type_module_class_init(TestTypeModuleClass* klass) {
  GTypeModuleClass* module_class = G_TYPE_MODULE_CLASS(klass);
  /* The base class has no default for these two; using the module calls through load. */
  module_class->load = test_type_module_load;
  module_class->unload = test_type_module_unload;
}

static void test_type_module_init(TestTypeModule* self) {
  (void)self;
}

GTypeModule* tessary_test_type_module_new(void) {
  GTypeModule* module = g_object_new(test_type_module_get_type(), NULL);
  /* Raises the use count from 0 to 1, which runs load. No unuse follows, so the module stays
     loaded for the caller. */
  g_type_module_use(module);
  return module;
}

/* ---- The file info. */

typedef struct {
  GObject parent_instance;
  char* uri;
  char* mime_type;
  gboolean is_directory;
} TestFileInfo;
typedef struct {
  GObjectClass parent_class;
} TestFileInfoClass;

/* Declared early because the type macro below refers to it before its definition. */
static void test_file_info_iface_init(NautilusFileInfoInterface* iface);

G_DEFINE_TYPE_WITH_CODE(TestFileInfo, test_file_info, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, test_file_info_iface_init))

#define TEST_FILE_INFO(object) ((TestFileInfo*)(object))

static char* get_uri(NautilusFileInfo* file) {
  return g_strdup(TEST_FILE_INFO(file)->uri);
}

static char* get_uri_scheme(NautilusFileInfo* file) {
  return g_uri_parse_scheme(TEST_FILE_INFO(file)->uri);
}

static char* get_mime_type(NautilusFileInfo* file) {
  return g_strdup(TEST_FILE_INFO(file)->mime_type);
}

static gboolean is_mime_type(NautilusFileInfo* file, const char* mime_type) {
  /* Compares by content type inheritance and not by string equality, so a subtype also matches its
     parent type. */
  return g_content_type_is_a(TEST_FILE_INFO(file)->mime_type, mime_type);
}

static gboolean is_directory(NautilusFileInfo* file) {
  return TEST_FILE_INFO(file)->is_directory;
}

static GFile* get_location(NautilusFileInfo* file) {
  /* Creating a GFile does no I/O, so the URI need not name an existing file. */
  return g_file_new_for_uri(TEST_FILE_INFO(file)->uri);
}

static char* get_name(NautilusFileInfo* file) {
  GFile* location = get_location(file);
  char* name = g_file_get_basename(location);
  g_object_unref(location);
  return name;
}

static void test_file_info_iface_init(NautilusFileInfoInterface* iface) {
  iface->get_uri = get_uri;
  iface->get_uri_scheme = get_uri_scheme;
  iface->get_mime_type = get_mime_type;
  iface->is_mime_type = is_mime_type;
  iface->is_directory = is_directory;
  iface->get_location = get_location;
  iface->get_name = get_name;
}

static void test_file_info_finalize(GObject* object) {
  g_free(TEST_FILE_INFO(object)->uri);
  g_free(TEST_FILE_INFO(object)->mime_type);
  /* Chaining up comes last, while the fields above are still valid to read. */
  G_OBJECT_CLASS(test_file_info_parent_class)->finalize(object);
}

static void test_file_info_class_init(TestFileInfoClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = test_file_info_finalize;
}

static void test_file_info_init(TestFileInfo* self) {
  (void)self;
}

NautilusFileInfo* tessary_test_file_info_new(const char* uri, const char* mime_type,
                                             gboolean is_directory) {
  TestFileInfo* info = g_object_new(test_file_info_get_type(), NULL);
  info->uri = g_strdup(uri);
  info->mime_type = g_strdup(mime_type);
  info->is_directory = is_directory;
  return NAUTILUS_FILE_INFO(info);
}
