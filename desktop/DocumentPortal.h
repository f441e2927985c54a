#pragma once

#include <chrono>
#include <string>

#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Expected.h"

namespace tessary::desktop {

// The errors of the document portal, in a domain of their own, so that the caller can tell a
// portal that is not there, or too old for folders, from one that refused.
inline constexpr std::string_view kDocumentPortalErrorDomain = "DocumentPortalErrorDomain";
enum DocumentPortalErrorCode : long {
  // No bus, GIO missing, or no document portal on the bus.
  kDocumentPortalUnavailable = 1,
  // A portal whose interface predates exporting folders (version 4).
  kDocumentPortalTooOld = 2,
  // The portal answered the export with an error, or with a reply we cannot read.
  kDocumentPortalRefused = 3,
  // No answer by the deadline.
  kDocumentPortalTimedOut = 4,
};

// The interface version that first exports folders (AddFull with its directory flag).
inline constexpr unsigned kDocumentPortalFolderVersion = 4;

struct DocumentExport {
  // The folder as the portal shows it on this side: its mount point, the document's ID and the
  // folder's name.
  platform::Path path;
  std::string documentId;
  // The portal's interface version.
  unsigned version = 0;
};

// Whether the portal's answer `id` can name one folder below its mount point: not empty, not "."
// or "..", no "/" and no NUL. The path handed over is built from it.
[[nodiscard]] bool isDocumentId(std::string_view id);

// Exports `folder`, an existing directory, through the document portal
// (org.freedesktop.portal.Documents) on the bus at `busAddress`, to the sandboxed application
// `applicationId`, which may read, change and delete what is in it. The portal's version is
// checked first, and its Info on the document last: the document must be this folder, granted
// to `applicationId`. Everything happens on a connection of its own that is closed on return, and
// within `bound`, connecting included. GIO is loaded on the first call (desktop/Gio.h).
platform::Expected<DocumentExport> exportFolderThroughDocumentPortal(
    const std::string& busAddress, const platform::Path& folder, const std::string& applicationId,
    std::chrono::milliseconds bound);

}  // namespace tessary::desktop
