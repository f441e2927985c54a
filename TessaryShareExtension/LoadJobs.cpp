#include "TessaryShareExtension/LoadJobs.h"

#include <cerrno>

#include "ids/ZkUUID.h"
#include "log/ZkLogger.h"

namespace tessary::extension {
namespace {

// Leaves the group when the job ends, however it ends.
class LeaveOnExit {
 public:
  explicit LeaveOnExit(platform::DispatchGroup& group) : group_(group) {}
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;
  ~LeaveOnExit() { group_.leave(); }

 private:
  platform::DispatchGroup& group_;
};

std::string storedFileName(const std::string& fileExtension) {
  std::string name = ids::zkUUID();
  if (!fileExtension.empty())
    name += "." + fileExtension;
  return name;
}

}  // namespace

void storeSlotFile(const FileJob& job, const std::optional<platform::URL>& fileURL,
                   const std::optional<platform::Error>& error) {
  LeaveOnExit leave(job.results->loadGroup);

  if (!fileURL || error) {
    const std::string reason = error ? error->localizedDescription() : "unknown";
    log::log().emit(log::ZkLogLevel_warning,
                    "ShareExtension: load failed for slot " + std::string(job.key) + ": " + reason);
    return;
  }

  const std::string name = storedFileName(job.fileExtension);
  const platform::URL destination = job.filesURL.appending(name);
  const bool accessGranted = fileURL->startAccessingSecurityScopedResource();
  const std::optional<platform::Error> copyError =
      job.env->copyFile(fileURL->path(), destination.path());

  if (!copyError) {
    job.results->recordStored(job.slot, name);
    log::log().emit(log::ZkLogLevel_info, "ShareExtension: stored " + name);
    if (accessGranted)
      fileURL->stopAccessingSecurityScopedResource();
  } else {
    if (accessGranted)
      fileURL->stopAccessingSecurityScopedResource();
    // A copy that fails half way leaves what it wrote. On a full disk that keeps the room the
    // manifest needs, and without a manifest every file already stored is lost with the package.
    // The name is fresh, so what lies there is this copy's own, unless it was taken before.
    if (!copyError->isPosix(EEXIST))
      (void)job.env->removeItem(destination.path());
    log::log().emit(log::ZkLogLevel_error, "ShareExtension: copy failed for slot " +
                                               std::string(job.key) + ": " +
                                               copyError->description());
  }
}

void recordSlotLink(const LinkJob& job, const std::any& item,
                    const std::optional<platform::Error>& /*error*/) {
  // The error is deliberately not examined: a provider may report one and still deliver a link.
  LeaveOnExit leave(job.results->loadGroup);

  std::optional<std::string> linkText;
  if (const auto* url = std::any_cast<platform::URL>(&item)) {
    if (!url->isFileURL())
      linkText = url->absoluteString();
  } else if (const auto* text = std::any_cast<std::string>(&item)) {
    if (text->starts_with("http"))
      linkText = *text;
  }
  if (!linkText)
    return;

  job.results->recordLink(job.slot, *linkText);
}

}  // namespace tessary::extension
