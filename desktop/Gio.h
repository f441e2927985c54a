#pragma once

// GIO, loaded once, on demand: a post that has nothing to sniff, describe or notify never loads
// it, and no program of ours links it. Its declarations come from its headers, but every call goes
// through a pointer that the loader found with dlsym, so a direct call by mistake fails to link.
//
// The table lists every GIO and GLib function the desktop layer calls. A function added here is
// looked up at load, and a library that lacks it fails to load as a whole, with its name.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <optional>
#include <string>

namespace tessary::desktop {

struct Gio {
  // Content types: shared-mime-info's database, through GIO's cache of it.
  decltype(&g_content_type_guess) contentTypeGuess;
  decltype(&g_content_type_get_mime_type) contentTypeGetMimeType;
  decltype(&g_content_type_is_a) contentTypeIsA;
  decltype(&g_content_type_get_description) contentTypeGetDescription;

  // D-Bus connections and calls.
  decltype(&g_cancellable_new) cancellableNew;
  decltype(&g_cancellable_cancel) cancellableCancel;
  decltype(&g_dbus_connection_new_for_address_sync) connectionNewForAddressSync;
  decltype(&g_dbus_connection_call_sync) connectionCallSync;

  // GVariant, the values D-Bus carries.
  decltype(&g_variant_new) variantNew;
  decltype(&g_variant_new_array) variantNewArray;
  decltype(&g_variant_new_byte) variantNewByte;
  decltype(&g_variant_new_dict_entry) variantNewDictEntry;
  decltype(&g_variant_new_string) variantNewString;
  decltype(&g_variant_new_strv) variantNewStrv;
  decltype(&g_variant_new_variant) variantNewVariant;
  decltype(&g_variant_get_child_value) variantGetChildValue;
  decltype(&g_variant_get_strv) variantGetStrv;
  decltype(&g_variant_unref) variantUnref;

  // The document portal: a call that carries a descriptor, and the values of its reply.
  decltype(&g_unix_fd_list_new) unixFdListNew;
  decltype(&g_unix_fd_list_append) unixFdListAppend;
  decltype(&g_dbus_connection_call_with_unix_fd_list_sync) connectionCallWithUnixFdListSync;
  decltype(&g_variant_new_handle) variantNewHandle;
  decltype(&g_variant_get) variantGet;
  decltype(&g_variant_get_type_string) variantGetTypeString;
  decltype(&g_variant_lookup) variantLookup;
  decltype(&g_strfreev) strfreev;

  // GLib and GObject.
  decltype(&g_object_unref) objectUnref;
  decltype(&g_utf8_make_valid) utf8MakeValid;
  decltype(&g_free) free;
  decltype(&g_error_free) errorFree;
  decltype(&g_io_error_quark) ioErrorQuark;
};

struct LoadedGio {
  // Null when GIO could not be loaded or lacks a function of the table.
  const Gio* gio = nullptr;
  // Why not: the loader's message, or the missing function's name.
  std::string error{};
};

// GIO, loaded on the first call and never unloaded: GLib does not support being unloaded, and its
// threads and caches outlive any one use. Any thread; the first call loads it once for all.
[[nodiscard]] const LoadedGio& loadGio();

// Owns one reference of a GObject, a GVariant or another GLib value for the length of a scope.
// `Release` is the member of Gio that drops it.
template <typename T, auto Release>
class GioOwned {
 public:
  GioOwned(const Gio& gio, T* object) : gio_(gio), object_(object) {}
  ~GioOwned() {
    if (object_ != nullptr)
      (gio_.*Release)(object_);
  }
  GioOwned(const GioOwned&) = delete;
  GioOwned& operator=(const GioOwned&) = delete;
  T* get() const { return object_; }

 private:
  const Gio& gio_;
  T* object_;
};

// Takes a string that GIO allocated, and frees it. Null is none.
[[nodiscard]] inline std::optional<std::string> takeGioString(const Gio& gio, char* text) {
  if (text == nullptr)
    return std::nullopt;
  std::string out(text);
  gio.free(text);
  return out;
}

}  // namespace tessary::desktop
