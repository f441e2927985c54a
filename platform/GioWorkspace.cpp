#include "platform/GioWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"

namespace platform {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using DesktopAppInfo = std::unique_ptr<GDesktopAppInfo, GObjectUnref>;

struct GListOfStrings {
  GList* list = nullptr;
  GListOfStrings() = default;
  GListOfStrings(const GListOfStrings&) = delete;
  GListOfStrings& operator=(const GListOfStrings&) = delete;
  ~GListOfStrings() { g_list_free_full(list, g_free); }
};

std::string quoted(const std::string& path) {
  return "\"" + path + "\"";
}

Error errorFrom(const GError& error, const std::string& context) {
  return Error{g_quark_to_string(error.domain), error.code,
               context.empty() ? std::string(error.message) : context + ": " + error.message};
}

// GIO answers a desktop file it will not launch with nothing at all; the key file parser at
// least knows why the file could not be read.
Error notLaunchable(const std::string& path) {
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  const bool loaded = g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_NONE, &error);
  g_key_file_unref(keys);
  if (!loaded) {
    Error result = errorFrom(*error, "cannot load the desktop entry " + quoted(path));
    g_error_free(error);
    return result;
  }
  return Error{g_quark_to_string(G_IO_ERROR), G_IO_ERROR_FAILED,
               "the desktop entry " + quoted(path) +
                   " cannot be launched: it is hidden, is not an application, or its program is "
                   "missing"};
}

// GIO turns URIs back into paths for %f and %F; URIs it made itself always survive that.
std::string uriFor(const URL& url) {
  if (!url.isFileURL())
    return url.absoluteString();
  GFile* file = g_file_new_for_path(url.path().c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string text(uri);
  g_free(uri);
  return text;
}

void rememberPid(GDesktopAppInfo*, GPid pid, gpointer data) {
  if (pid > 0)
    static_cast<std::vector<pid_t>*>(data)->push_back(pid);
}

// GLib starts a program with posix_spawn, without copying our address space, only when it
// neither reaps the program itself (which takes an intermediate process) nor closes descriptors
// in it. Leaving them open is safe when every descriptor past the standard three closes on exec,
// as every one we open does; one that does not (inherited from whoever started us, say) sends us
// down GLib's slower path, which closes it in the program.
bool onlyStandardDescriptorsSurviveExec() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return false;
  const int own = ::dirfd(folder);
  bool onlyStandard = true;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own)
      continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      onlyStandard = false;
      break;
    }
  }
  ::closedir(folder);
  return onlyStandard;
}

// A program launched without GLib's intermediate process is our child until it exits; one that
// outlives the launch by more than a moment is waited for by a thread of its own.
void reapOnItsOwnThread(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program stays a zombie until we exit.
  }
}

// How long the launching worker, its completion called, waits for its programs to exit before
// each gets a thread of its own. A host that exits right after the launch, as tessary-share does,
// is gone before then and never starts those threads: with one more thread alive its exit was
// slow (held up in the kernel's teardown of GIO's folder monitors) about twice as often.
constexpr std::chrono::milliseconds kReapPatience{100};

void reap(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kReapPatience;
  for (const pid_t pid : pids) {
    // By number: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exited >= 0) {
      pollfd wait{exited, POLLIN, 0};
      int ready = 0;
      do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (ready == -1 && errno == EINTR);
      ::close(exited);
      if (ready == 1 && ::waitpid(pid, nullptr, WNOHANG) == pid)
        continue;
    }
    reapOnItsOwnThread(pid);
  }
}

bool hasType(const Path& path, mode_t type) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

// The file of desktop file ID `id` below `folder`: folder/id, else, for a "-" in `id`, the file of
// the rest of the ID in the subfolder named by the part before it ("a-b-c.desktop" may be
// a/b-c.desktop, a/b/c.desktop or a-b/c.desktop). A folder's own file comes before its
// subfolders', and shorter subfolder names first: GIO keeps whichever it happens to read first.
std::optional<Path> desktopFileIn(const Path& folder, std::string_view id) {
  Path file = folder / id;
  if (hasType(file, S_IFREG))
    return file;
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos;
       dash = id.find('-', dash + 1)) {
    const std::string_view name = id.substr(0, dash);
    if (name.empty() || name == "." || name == "..")
      continue;
    const Path subfolder = folder / name;
    if (!hasType(subfolder, S_IFDIR))
      continue;
    if (std::optional<Path> found = desktopFileIn(subfolder, id.substr(dash + 1)))
      return found;
  }
  return std::nullopt;
}

struct LaunchResult {
  std::optional<RunningApplication> application;
  std::optional<Error> error;
  std::vector<pid_t> started;  // ours to reap
};

LaunchResult launch(const std::vector<URL>& urls, const URL& application) {
  if (!application.isFileURL()) {
    return {std::nullopt,
            Error{g_quark_to_string(G_IO_ERROR), G_IO_ERROR_INVALID_ARGUMENT,
                  "the application " + quoted(application.absoluteString()) +
                      " is not a desktop entry file"},
            {}};
  }
  const std::string path = application.path().string();
  DesktopAppInfo info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info)
    return {std::nullopt, notLaunchable(path), {}};

  GListOfStrings uris;
  for (const URL& url : urls)
    uris.list = g_list_append(uris.list, g_strdup(uriFor(url).c_str()));

  // No launch context: the program gets our environment as it is. The spawn flags leave out
  // G_SPAWN_CHILD_INHERITS_STDIN, so standard input is /dev/null. An entry whose Exec line takes
  // one file at a time starts one program per URL, each of them ours to reap.
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD;
  if (onlyStandardDescriptorsSurviveExec())
    flags |= G_SPAWN_LEAVE_DESCRIPTORS_OPEN;
  std::vector<pid_t> pids;
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info.get(), uris.list, nullptr, static_cast<GSpawnFlags>(flags), nullptr, nullptr,
      rememberPid, &pids, -1, -1, -1, &error);
  if (!launched) {
    LaunchResult result{std::nullopt, errorFrom(*error, ""), std::move(pids)};
    g_error_free(error);
    return result;
  }
  const pid_t first = pids.empty() ? 0 : pids.front();
  return {RunningApplication{first}, std::nullopt, std::move(pids)};
}

}  // namespace

std::optional<URL> GioWorkspace::urlForApplication(const std::string& bundleIdentifier) {
  // A desktop file ID names a file below an applications folder, never one elsewhere.
  if (bundleIdentifier.empty() ||
      bundleIdentifier.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::nullopt;
  const std::string desktopFileId = bundleIdentifier + ".desktop";
  std::vector<Path> dataFolders = {xdgDataHome(env_)};
  for (Path& folder : xdgDataDirs(env_))
    dataFolders.push_back(std::move(folder));
  for (const Path& dataFolder : dataFolders) {
    const std::optional<Path> file = desktopFileIn(dataFolder / "applications", desktopFileId);
    if (!file)
      continue;
    // Applies TryExec and the check that the Exec line's program exists; GIO then goes on to the
    // next folder, as it does here. A hidden entry, though, means the ID is deleted.
    DesktopAppInfo info(g_desktop_app_info_new_from_filename(file->c_str()));
    if (!info)
      continue;
    if (g_desktop_app_info_get_is_hidden(info.get()))
      return std::nullopt;
    return URL::fileURL(*file);
  }
  return std::nullopt;
}

void GioWorkspace::open(const std::vector<URL>& urls, const URL& application,
                        const OpenConfiguration&, OpenCompletion completion) {
  globalQueue().async([urls, application, completion = std::move(completion)] {
    LaunchResult result = launch(urls, application);
    completion(std::move(result.application), std::move(result.error));
    reap(result.started);
  });
}

}  // namespace platform
