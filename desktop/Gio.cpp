/*
 * Opens the GIO shared library at run time and fills one table of function pointers from it. The
 * first loadGio call runs load and keeps the outcome, so a failed load is not retried. load hands
 * out the table only when every lookup succeeded; otherwise callers get a null pointer and an
 * error text.
 */
#include "desktop/Gio.h"

#include <dlfcn.h>

namespace tessary::desktop {
namespace {

constexpr const char* kGioLibrary = "libgio-2.0.so.0";

// Finds functions in a loaded library and remembers the first that is missing.
class Resolver {
 public:
  explicit Resolver(void* library) : library_(library) {}

  template <typename Function>
  void operator()(const char* name, Function& function) {
    // Function is deduced from the table member, so the cast gives the type GIO's headers declare.
    // Nothing checks the name against that member; each pair must be matched by hand.
    function = reinterpret_cast<Function>(::dlsym(library_, name));
    if (function == nullptr && missing_.empty())
      missing_ = name;
  }
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

LoadedGio load() {
  LoadedGio result;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  void* library = ::dlopen(kGioLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, from which a std::string must not be built.
    const char* reason = ::dlerror();
    result.error = reason ? reason : kGioLibrary;
    return result;
  }
  // Static, because the result points to it after load returns.
  static Gio gio{};
  Resolver resolve(library);
  resolve("g_content_type_guess", gio.contentTypeGuess);
  resolve("g_content_type_get_mime_type", gio.contentTypeGetMimeType);
  resolve("g_content_type_is_a", gio.contentTypeIsA);
  resolve("g_content_type_get_description", gio.contentTypeGetDescription);
  resolve("g_cancellable_new", gio.cancellableNew);
  resolve("g_cancellable_cancel", gio.cancellableCancel);
  resolve("g_dbus_connection_new_for_address_sync", gio.connectionNewForAddressSync);
  resolve("g_dbus_connection_call_sync", gio.connectionCallSync);
  resolve("g_variant_new", gio.variantNew);
  resolve("g_variant_new_array", gio.variantNewArray);
  resolve("g_variant_new_byte", gio.variantNewByte);
  resolve("g_variant_new_dict_entry", gio.variantNewDictEntry);
  resolve("g_variant_new_string", gio.variantNewString);
  resolve("g_variant_new_strv", gio.variantNewStrv);
  resolve("g_variant_new_variant", gio.variantNewVariant);
  resolve("g_variant_get_child_value", gio.variantGetChildValue);
  resolve("g_variant_get_strv", gio.variantGetStrv);
  resolve("g_variant_unref", gio.variantUnref);
  resolve("g_unix_fd_list_new", gio.unixFdListNew);
  resolve("g_unix_fd_list_append", gio.unixFdListAppend);
  resolve("g_dbus_connection_call_with_unix_fd_list_sync", gio.connectionCallWithUnixFdListSync);
  resolve("g_variant_new_handle", gio.variantNewHandle);
  resolve("g_variant_get", gio.variantGet);
  resolve("g_variant_get_type_string", gio.variantGetTypeString);
  resolve("g_variant_lookup", gio.variantLookup);
  resolve("g_strfreev", gio.strfreev);
  resolve("g_object_unref", gio.objectUnref);
  resolve("g_utf8_make_valid", gio.utf8MakeValid);
  resolve("g_free", gio.free);
  resolve("g_error_free", gio.errorFree);
  resolve("g_io_error_quark", gio.ioErrorQuark);
  // A partly filled table stays private; the error then reads like "libgio-2.0.so.0 lacks g_free".
  if (resolve.missing().empty())
    result.gio = &gio;
  else
    result.error = std::string(kGioLibrary) + " lacks " + resolve.missing();
  return result;
}

}  // namespace

const LoadedGio& loadGio() {
  // Concurrent first callers wait for this initializer, so load needs no lock.
  static const LoadedGio loaded = load();
  return loaded;
}

}  // namespace tessary::desktop
