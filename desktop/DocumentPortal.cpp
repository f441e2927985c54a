#include "desktop/DocumentPortal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/Gio.h"
#include "desktop/GioBus.h"
#include "platform/FileDescriptor.h"
#include "platform/Utf8.h"

namespace tessary::desktop {

using platform::Error;
using platform::Expected;
using platform::Path;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Documents";
constexpr const char* kPortalPath = "/org/freedesktop/portal/documents";

// AddFull's flags: an export of the same folder again gives the same document, and the document
// is a folder.
constexpr guint32 kReuseExisting = 1;
constexpr guint32 kExportDirectory = 8;

Error portalError(DocumentPortalErrorCode code, const std::string& message) {
  return Error{std::string(kDocumentPortalErrorDomain), code, message};
}

// When an exchange with the portal must end, and how long it was given, for the message.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds bound;
};

// The bound in words: "5 s", or "800 ms" below a second.
std::string inWords(std::chrono::milliseconds bound) {
  if (bound >= std::chrono::seconds(1) && bound.count() % 1000 == 0)
    return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// The error of a failed call: a timeout when the deadline has passed (GDBus's own, or the
// watchdog's cancellation), which says how long the portal was given, else `code`. Frees `error`.
Error callFailure(const Gio& gio, GError* error, const Deadline& deadline,
                  DocumentPortalErrorCode code, const std::string& what) {
  const bool timedOut = (error != nullptr && error->domain == gio.ioErrorQuark() &&
                         error->code == G_IO_ERROR_TIMED_OUT) ||
                        std::chrono::steady_clock::now() >= deadline.at;
  std::string message =
      what + ": " +
      (timedOut ? "the document portal did not answer within " + inWords(deadline.bound)
       : error && error->message ? error->message
                                 : "unknown error");
  if (error != nullptr)
    gio.errorFree(error);
  return portalError(timedOut ? kDocumentPortalTimedOut : code, message);
}

Expected<unsigned> portalVersion(const Gio& gio, GDBusConnection* connection,
                                 const Deadline& deadline, GCancellable* cancellable) {
  GError* error = nullptr;
  GioOwned<GVariant, &Gio::variantUnref> reply(
      gio, gio.connectionCallSync(
               connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
               gio.variantNew("(ss)", kPortalName, "version"),
               reinterpret_cast<const GVariantType*>("(v)"), G_DBUS_CALL_FLAGS_NONE,
               remainingMilliseconds(deadline.at), cancellable, &error));
  // Whatever keeps the version from us (no such name, no such object or property) means there is
  // no portal we can use.
  if (reply.get() == nullptr)
    return callFailure(gio, error, deadline, kDocumentPortalUnavailable,
                       "no document portal answers");
  GVariant* value = nullptr;
  gio.variantGet(reply.get(), "(v)", &value);
  GioOwned<GVariant, &Gio::variantUnref> owned(gio, value);
  if (std::string_view(gio.variantGetTypeString(value)) != "u")
    return portalError(
        kDocumentPortalUnavailable,
        std::string("the document portal's version is of type ") + gio.variantGetTypeString(value));
  guint32 version = 0;
  gio.variantGet(value, "u", &version);
  return static_cast<unsigned>(version);
}

// Whether the portal's document `documentId` is the folder `folderFd` names, granted to
// `applicationId`, as the portal's Info tells: an answer of AddFull alone could name a document
// that is not there, or another one. Asked on the bus, so that it keeps the deadline; a look at
// the portal's own file system could wait for ever on a portal that hangs.
std::optional<Error> confirmExport(const Gio& gio, GDBusConnection* connection,
                                   const std::string& documentId, int folderFd,
                                   const std::string& applicationId, const Deadline& deadline,
                                   GCancellable* cancellable) {
  GError* error = nullptr;
  GioOwned<GVariant, &Gio::variantUnref> reply(
      gio, gio.connectionCallSync(connection, kPortalName, kPortalPath, kPortalName, "Info",
                                  gio.variantNew("(s)", documentId.c_str()),
                                  reinterpret_cast<const GVariantType*>("(aya{sas})"),
                                  G_DBUS_CALL_FLAGS_NONE, remainingMilliseconds(deadline.at),
                                  cancellable, &error));
  if (reply.get() == nullptr)
    return callFailure(gio, error, deadline, kDocumentPortalRefused,
                       "the document portal shows no document " + documentId);
  gchar* shown = nullptr;
  GVariant* applications = nullptr;
  gio.variantGet(reply.get(), "(^ay@a{sas})", &shown, &applications);
  GioOwned<GVariant, &Gio::variantUnref> ownedApplications(gio, applications);
  const std::optional<std::string> shownPath = takeGioString(gio, shown);
  std::error_code code;
  const Path exported =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folderFd), code);
  if (code)
    return Error::posix(code.value(), "cannot tell which folder was exported");
  if (!shownPath || Path(*shownPath) != exported)
    return portalError(kDocumentPortalRefused, "the document portal's document " + documentId +
                                                   " is \"" + shownPath.value_or("") +
                                                   "\", not the folder exported");
  gchar** permissions = nullptr;
  const bool granted = gio.variantLookup(applications, applicationId.c_str(), "^as", &permissions);
  bool mayRead = false;
  for (gchar** permission = permissions; permission != nullptr && *permission != nullptr;
       ++permission)
    mayRead = mayRead || std::string_view(*permission) == "read";
  gio.strfreev(permissions);
  if (!granted || !mayRead)
    return portalError(kDocumentPortalRefused, "the document portal's document " + documentId +
                                                   " is not granted to " + applicationId);
  return std::nullopt;
}

Expected<DocumentExport> exportFolder(const Gio& gio, const std::string& busAddress,
                                      const Path& folder, const std::string& applicationId,
                                      std::chrono::milliseconds bound) {
  const Deadline deadline{std::chrono::steady_clock::now() + bound, bound};
  // GDBus takes only UTF-8, and aborts on anything else under G_DEBUG.
  if (!platform::isValidUtf8(busAddress) || !platform::isValidUtf8(applicationId))
    return portalError(kDocumentPortalUnavailable,
                       "the bus address or application ID is not UTF-8");
  // The portal is handed the folder itself, as a descriptor that only names it: it exports what
  // we opened, whatever happens to the path meanwhile.
  // The portal takes O_PATH alone: it refuses a descriptor opened with other flags.
  platform::FileDescriptor folderFd(::open(folder.c_str(), O_PATH | O_CLOEXEC));
  if (!folderFd.isOpen())
    return Error::posix(errno, "cannot open \"" + folder.string() + "\" to export it");
  struct stat status {};
  if (::fstat(folderFd.get(), &status) != 0)
    return Error::posix(errno, "cannot look at \"" + folder.string() + "\" to export it");
  if (!S_ISDIR(status.st_mode))
    return Error::posix(ENOTDIR, "\"" + folder.string() + "\" is no folder to export");

  GioOwned<GCancellable, &Gio::objectUnref> cancellable(gio, gio.cancellableNew());
  Watchdog watchdog(gio, cancellable.get(), deadline.at);
  GError* error = nullptr;
  GioOwned<GDBusConnection, &Gio::objectUnref> connection(
      gio, connectPrivately(gio, busAddress, deadline.at, cancellable.get(), &error));
  if (connection.get() == nullptr)
    return callFailure(gio, error, deadline, kDocumentPortalUnavailable,
                       "cannot connect to the session bus");

  auto version = portalVersion(gio, connection.get(), deadline, cancellable.get());
  if (!version)
    return version.error();
  if (*version < kDocumentPortalFolderVersion)
    return portalError(kDocumentPortalTooOld,
                       "the document portal is version " + std::to_string(*version) +
                           ", and exports folders from version " +
                           std::to_string(kDocumentPortalFolderVersion) + " on");

  GioOwned<GUnixFDList, &Gio::objectUnref> descriptors(gio, gio.unixFdListNew());
  // The list holds a copy of the descriptor; ours closes when this returns.
  const gint handle = gio.unixFdListAppend(descriptors.get(), folderFd.get(), &error);
  if (handle < 0)
    return callFailure(gio, error, deadline, kDocumentPortalRefused, "cannot pass the folder");
  GVariant* handles[] = {gio.variantNewHandle(handle)};
  const char* permissions[] = {"read", "write", "delete"};
  GVariant* parameters = gio.variantNew(
      "(@ahus@as)", gio.variantNewArray(reinterpret_cast<const GVariantType*>("h"), handles, 1),
      kReuseExisting | kExportDirectory, applicationId.c_str(),
      gio.variantNewStrv(permissions, std::size(permissions)));
  GioOwned<GVariant, &Gio::variantUnref> reply(
      gio, gio.connectionCallWithUnixFdListSync(
               connection.get(), kPortalName, kPortalPath, kPortalName, "AddFull", parameters,
               reinterpret_cast<const GVariantType*>("(asa{sv})"), G_DBUS_CALL_FLAGS_NONE,
               remainingMilliseconds(deadline.at), descriptors.get(), nullptr, cancellable.get(),
               &error));
  if (reply.get() == nullptr)
    return callFailure(gio, error, deadline, kDocumentPortalRefused,
                       "the document portal did not export \"" + folder.string() + "\"");

  gchar** ids = nullptr;
  GVariant* extra = nullptr;
  gio.variantGet(reply.get(), "(^as@a{sv})", &ids, &extra);
  GioOwned<GVariant, &Gio::variantUnref> ownedExtra(gio, extra);
  std::string documentId = ids != nullptr && ids[0] != nullptr ? ids[0] : "";
  gio.strfreev(ids);
  gchar* mountPoint = nullptr;
  const bool hasMountPoint = gio.variantLookup(extra, "mountpoint", "^ay", &mountPoint);
  const std::optional<std::string> mount = takeGioString(gio, hasMountPoint ? mountPoint : nullptr);
  if (!isDocumentId(documentId) || !mount || mount->empty() || mount->front() != '/')
    return portalError(kDocumentPortalRefused,
                       "the document portal's answer names no document and mount point");
  if (auto unconfirmed = confirmExport(gio, connection.get(), documentId, folderFd.get(),
                                       applicationId, deadline, cancellable.get()))
    return *unconfirmed;
  const Path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  Path path = Path(*mount) / documentId / name;
  return DocumentExport{
      .path = std::move(path), .documentId = std::move(documentId), .version = *version};
}

}  // namespace

bool isDocumentId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Expected<DocumentExport> exportFolderThroughDocumentPortal(const std::string& busAddress,
                                                           const Path& folder,
                                                           const std::string& applicationId,
                                                           std::chrono::milliseconds bound) {
  // One exchange at a time, as for notifications.
  static platform::Mutex exchange;
  try {
    platform::MutexLock lock(exchange);
    const LoadedGio& loaded = loadGio();
    if (loaded.gio == nullptr)
      return portalError(kDocumentPortalUnavailable, "GIO is missing: " + loaded.error);
    return exportFolder(*loaded.gio, busAddress, folder, applicationId, bound);
  } catch (const std::exception& e) {
    // The watchdog's thread could not be started, or memory ran out outside GLib.
    return portalError(kDocumentPortalRefused, e.what());
  }
}

}  // namespace tessary::desktop
