#include "desktop/Notifications.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "desktop/Gio.h"
#include "desktop/GioBus.h"
#include "platform/Mutex.h"

namespace tessary::desktop {
namespace {

constexpr const char* kApplicationName = "Tessary";
constexpr const char* kFallbackIcon = "document-send";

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

// Whether a GetCapabilities reply, of type (as), lists `capability`.
bool hasCapability(const Gio& gio, GVariant* reply, std::string_view capability) {
  GioOwned<GVariant, &Gio::variantUnref> list(gio, gio.variantGetChildValue(reply, 0));
  gsize count = 0;
  const gchar** names = gio.variantGetStrv(list.get(), &count);
  const bool found =
      std::any_of(names, names + count, [&](const gchar* name) { return capability == name; });
  gio.free(static_cast<gpointer>(names));
  return found;
}

GVariant* notifyParameters(const Gio& gio, const Notification& text,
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

Delivery send(const Gio& gio, const Notification& text, const std::string& busAddress,
              const NotifierSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.bound;
  GioOwned<GCancellable, &Gio::objectUnref> cancellable(gio, gio.cancellableNew());
  Watchdog watchdog(gio, cancellable.get(), deadline);

  GError* error = nullptr;
  const std::string address = validUtf8(gio, busAddress);
  GioOwned<GDBusConnection, &Gio::objectUnref> connection(
      gio, connectPrivately(gio, address, deadline, cancellable.get(), &error));
  if (connection.get() == nullptr)
    return failure(gio, error, deadline);

  // The server may be started by the bus on demand, within the same bound. A server that reads
  // bodies as markup would take "<b>" in a file name for a tag, and one that does not would
  // show "&amp;": so the body is escaped only for a server that says it reads markup.
  const auto* capabilitiesType = reinterpret_cast<const GVariantType*>("(as)");
  GioOwned<GVariant, &Gio::variantUnref> capabilities(
      gio, gio.connectionCallSync(
               connection.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "org.freedesktop.Notifications", "GetCapabilities", nullptr, capabilitiesType,
               G_DBUS_CALL_FLAGS_NONE, remainingMilliseconds(deadline), cancellable.get(), &error));
  if (capabilities.get() == nullptr)
    return failure(gio, error, deadline);
  const bool bodyIsMarkup = hasCapability(gio, capabilities.get(), "body-markup");

  GioOwned<GVariant, &Gio::variantUnref> reply(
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

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> sessionBusAddress(
    const std::optional<std::string>& dbusSessionBusAddress,
    const std::optional<std::string>& xdgRuntimeDir) {
  if (dbusSessionBusAddress && !dbusSessionBusAddress->empty())
    return dbusSessionBusAddress;
  if (xdgRuntimeDir && !xdgRuntimeDir->empty())
    return "unix:path=" + escapeAddressValue(*xdgRuntimeDir + "/bus");
  return std::nullopt;
}

Delivery sendNotification(const Notification& notification, const std::string& busAddress,
                          const NotifierSettings& settings) {
  // One exchange at a time: each has its own connection, but two at once would only compete.
  static platform::Mutex exchange;
  try {
    platform::MutexLock lock(exchange);
    const LoadedGio& loaded = loadGio();
    if (loaded.gio == nullptr)
      return {.status = Delivery::Status::noGio, .detail = loaded.error};
    return send(*loaded.gio, notification, busAddress, settings);
  } catch (const std::exception& e) {
    // The watchdog's thread could not be started, or memory ran out outside GLib.
    return {.status = Delivery::Status::failed, .detail = e.what()};
  }
}

}  // namespace tessary::desktop
