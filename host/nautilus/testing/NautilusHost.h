#pragma once

/* What Nautilus gives an extension module, for its tests: a GTypeModule to register types
 * with, and the selected files as NautilusFileInfo objects. */

#include <nautilus-extension.h>

G_BEGIN_DECLS

/* A type module that is already loaded, as Nautilus's is when it calls a module's
 * nautilus_module_initialize. */
GTypeModule* tessary_test_type_module_new(void);

/* A selected item at `uri`, of `mime_type`. */
NautilusFileInfo* tessary_test_file_info_new(const char* uri, const char* mime_type,
                                             gboolean is_directory);

G_END_DECLS
