#include "host/notify/DesktopNotifier.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/Env.h"
#include "platform/Mutex.h"

// GIO is loaded with dlopen when the first notification is sent: a post on a terminal never
// needs it. Its declarations come from its headers, but every call goes through a pointer found
// with dlsym, so that the library has no link-time dependency on GIO at all: a direct call by
// mistake fails to link.

namespace tessary::notify {
namespace {

constexpr const char* kGioLibrary = "libgio-2.0.so.0";
constexpr const char* kApplicationName = "Tessary";
constexpr const char* kFallbackIcon = "document-send";

struct Gio {
  decltype(&g_cancellable_new) cancellableNew;
  decltype(&g_cancellable_cancel) cancellableCancel;
  decltype(&g_dbus_connection_new_for_address_sync) connectionNewForAddressSync;
  decltype(&g_dbus_connection_call_sync) connectionCallSync;
  decltype(&g_object_unref) objectUnref;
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
  decltype(&g_utf8_make_valid) utf8MakeValid;
  decltype(&g_free) free;
  decltype(&g_error_free) errorFree;
  decltype(&g_io_error_quark) ioErrorQuark;
};

// Finds functions in a loaded library and remembers the first that is missing.
class Resolver {
 public:
  explicit Resolver(void* library) : library_(library) {}

  template <typename Function>
  void operator()(const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library_, name));
    if (function == nullptr && missing_.empty())
      missing_ = name;
  }
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

struct LoadedGio {
  std::optional<Gio> gio;
  std::string error;
};

// GIO once per process, never unloaded: GLib does not support being unloaded, and its threads
// may outlive a connection.
const LoadedGio& loadGio() {
  static const LoadedGio loaded = [] {
    LoadedGio result;
    void* library = ::dlopen(kGioLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      result.error = reason ? reason : kGioLibrary;
      return result;
    }
    Gio gio{};
    Resolver resolve(library);
    resolve("g_cancellable_new", gio.cancellableNew);
    resolve("g_cancellable_cancel", gio.cancellableCancel);
    resolve("g_dbus_connection_new_for_address_sync", gio.connectionNewForAddressSync);
    resolve("g_dbus_connection_call_sync", gio.connectionCallSync);
    resolve("g_object_unref", gio.objectUnref);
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
    resolve("g_utf8_make_valid", gio.utf8MakeValid);
    resolve("g_free", gio.free);
    resolve("g_error_free", gio.errorFree);
    resolve("g_io_error_quark", gio.ioErrorQuark);
    if (resolve.missing().empty())
      result.gio = gio;
    else
      result.error = std::string(kGioLibrary) + " lacks " + resolve.missing();
    return result;
  }();
  return loaded;
}

// Cancels `cancellable` when the deadline passes before the exchange is over. GDBus has no
// timeout for connecting and authenticating, so a bus that accepts the connection and then says
// nothing would otherwise hold the program.
class Watchdog {
 public:
  Watchdog(const Gio& gio, GCancellable* cancellable,
           std::chrono::steady_clock::time_point deadline)
      : thread_([this, &gio, cancellable, deadline] {
          if (!waitForTheEnd(deadline))
            gio.cancellableCancel(cancellable);
        }) {}
  ~Watchdog() {
    {
      platform::MutexLock lock(mutex_);
      over_ = true;
    }
    done_.signal();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // Whether the exchange was over by `deadline`.
  bool waitForTheEnd(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    while (!over_) {
      if (!done_.waitUntil(mutex_, deadline) && std::chrono::steady_clock::now() >= deadline)
        return over_;
    }
    return true;
  }

  platform::Mutex mutex_;
  platform::CondVar done_;
  bool over_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Owns one reference of a GObject or a GVariant for the length of a scope.
template <typename T, auto Release>
class Owned {
 public:
  Owned(const Gio& gio, T* object) : gio_(gio), object_(object) {}
  ~Owned() {
    if (object_ != nullptr)
      (gio_.*Release)(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return object_; }

 private:
  const Gio& gio_;
  T* object_;
};

// GDBus refuses strings that are not UTF-8 (with a critical warning, fatal under G_DEBUG), so
// every text is made valid first.
std::string validUtf8(const Gio& gio, const std::string& text) {
  gchar* valid = gio.utf8MakeValid(text.data(), static_cast<gssize>(text.size()));
  std::string result = valid ? valid : "";
  gio.free(valid);
  return result;
}

Delivery failure(const Gio& gio, GError* error, std::chrono::steady_clock::time_point deadline) {
  const bool gdbusTimedOut = error != nullptr && error->domain == gio.ioErrorQuark() &&
                             error->code == G_IO_ERROR_TIMED_OUT;
  Delivery delivery{.status = gdbusTimedOut || std::chrono::steady_clock::now() >= deadline
                                  ? Delivery::Status::timedOut
                                  : Delivery::Status::failed,
                    .detail = error && error->message ? error->message : "unknown error"};
  if (error != nullptr)
    gio.errorFree(error);
  return delivery;
}

gint remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, and a millisecond more: a call that GDBus times out must end at or after the
  // deadline, or it would be taken for a refusal rather than for silence.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) +
      std::chrono::milliseconds(1);
  // Zero and below mean GDBus's own default of 25 s; one millisecond still fails at once.
  return static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 600000));
}

// Whether a GetCapabilities reply, of type (as), lists `capability`.
bool hasCapability(const Gio& gio, GVariant* reply, std::string_view capability) {
  Owned<GVariant, &Gio::variantUnref> list(gio, gio.variantGetChildValue(reply, 0));
  gsize count = 0;
  const gchar** names = gio.variantGetStrv(list.get(), &count);
  const bool found =
      std::any_of(names, names + count, [&](const gchar* name) { return capability == name; });
  gio.free(static_cast<gpointer>(names));
  return found;
}

GVariant* notifyParameters(const Gio& gio, const NotificationText& text,
                           const NotifierSettings& settings, bool bodyIsMarkup) {
  const std::string summary = validUtf8(gio, text.summary);
  const std::string body = validUtf8(gio, bodyIsMarkup ? escapeMarkup(text.body) : text.body);
  const std::string applicationId = validUtf8(gio, settings.applicationId);
  const std::string icon = applicationId.empty() ? kFallbackIcon : applicationId;

  GVariant* hints[2];
  gsize hintCount = 0;
  hints[hintCount++] = gio.variantNewDictEntry(
      gio.variantNewString("urgency"),
      gio.variantNewVariant(gio.variantNewByte(static_cast<guchar>(text.urgency))));
  if (!applicationId.empty()) {
    hints[hintCount++] =
        gio.variantNewDictEntry(gio.variantNewString("desktop-entry"),
                                gio.variantNewVariant(gio.variantNewString(applicationId.c_str())));
  }
  // A GVariantType is its type string; G_VARIANT_TYPE() would call into GLib to check it.
  const auto* hintType = reinterpret_cast<const GVariantType*>("{sv}");
  return gio.variantNew("(susss@as@a{sv}i)", kApplicationName, guint32{0}, icon.c_str(),
                        summary.c_str(), body.c_str(), gio.variantNewStrv(nullptr, 0),
                        gio.variantNewArray(hintType, hints, hintCount), gint32{-1});
}

Delivery send(const Gio& gio, const NotificationText& text, const std::string& busAddress,
              const NotifierSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.bound;
  Owned<GCancellable, &Gio::objectUnref> cancellable(gio, gio.cancellableNew());
  Watchdog watchdog(gio, cancellable.get(), deadline);

  // A connection of our own rather than the process's shared one: it is closed when this
  // returns, and unlike the shared one it never ends the process when the bus goes away. It
  // is not flagged as a message bus connection so that GDBus does not send its Hello, which it
  // does without a timeout or cancellation; ours has both.
  GError* error = nullptr;
  const std::string address = validUtf8(gio, busAddress);
  Owned<GDBusConnection, &Gio::objectUnref> connection(
      gio, gio.connectionNewForAddressSync(address.c_str(),
                                           G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                           cancellable.get(), &error));
  if (connection.get() == nullptr)
    return failure(gio, error, deadline);

  Owned<GVariant, &Gio::variantUnref> hello(
      gio, gio.connectionCallSync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "Hello", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, remainingMilliseconds(deadline),
                                  cancellable.get(), &error));
  if (hello.get() == nullptr)
    return failure(gio, error, deadline);

  // The server may be started by the bus on demand, within the same bound. A server that reads
  // bodies as markup would take "<b>" in a file name for a tag, and one that does not would
  // show "&amp;": so the body is escaped only for a server that says it reads markup.
  const auto* capabilitiesType = reinterpret_cast<const GVariantType*>("(as)");
  Owned<GVariant, &Gio::variantUnref> capabilities(
      gio, gio.connectionCallSync(
               connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "org.freedesktop.Notifications", "GetCapabilities", nullptr, capabilitiesType,
               G_DBUS_CALL_FLAGS_NONE, remainingMilliseconds(deadline), cancellable.get(), &error));
  if (capabilities.get() == nullptr)
    return failure(gio, error, deadline);
  const bool bodyIsMarkup = hasCapability(gio, capabilities.get(), "body-markup");

  Owned<GVariant, &Gio::variantUnref> reply(
      gio, gio.connectionCallSync(connection.get(), "org.freedesktop.Notifications",
                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "Notify", notifyParameters(gio, text, settings, bodyIsMarkup),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, remainingMilliseconds(deadline),
                                  cancellable.get(), &error));
  if (reply.get() == nullptr)
    return failure(gio, error, deadline);
  return {.status = Delivery::Status::shown, .detail = {}};
}

// The D-Bus form of a path in an address: bytes other than [-0-9A-Za-z_/.\*] as %XX.
std::string escapeAddressValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z') || c == '-' || c == '_' || c == '/' || c == '.' || c == '*') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

}  // namespace

std::optional<std::string> sessionBusAddress(
    const std::optional<std::string>& dbusSessionBusAddress,
    const std::optional<std::string>& xdgRuntimeDir) {
  if (dbusSessionBusAddress && !dbusSessionBusAddress->empty())
    return dbusSessionBusAddress;
  if (xdgRuntimeDir && !xdgRuntimeDir->empty())
    return "unix:path=" + escapeAddressValue(*xdgRuntimeDir + "/bus");
  return std::nullopt;
}

Delivery sendNotification(const NotificationText& text, const std::string& busAddress,
                          const NotifierSettings& settings) {
  // One exchange at a time: each has its own connection, but two at once would only compete.
  static platform::Mutex exchange;
  try {
    platform::MutexLock lock(exchange);
    const LoadedGio& loaded = loadGio();
    if (!loaded.gio)
      return {.status = Delivery::Status::noGio, .detail = loaded.error};
    return send(*loaded.gio, text, busAddress, settings);
  } catch (const std::exception& e) {
    // The watchdog's thread could not be started, or memory ran out outside GLib.
    return {.status = Delivery::Status::failed, .detail = e.what()};
  }
}

Delivery notifyOutcome(platform::Env& env, const Outcome& outcome,
                       const NotifierSettings& settings) {
  try {
    const auto address = sessionBusAddress(env.environmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                           env.environmentVariable("XDG_RUNTIME_DIR"));
    if (!address)
      return {.status = Delivery::Status::noBus, .detail = {}};
    return sendNotification(notificationText(outcome), *address, settings);
  } catch (const std::exception& e) {
    return {.status = Delivery::Status::failed, .detail = e.what()};
  }
}

}  // namespace tessary::notify
