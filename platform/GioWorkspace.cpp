#include "platform/GioWorkspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>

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

void rememberFirstPid(GDesktopAppInfo*, GPid pid, gpointer data) {
  auto* first = static_cast<pid_t*>(data);
  if (*first == 0)
    *first = pid;
}

struct LaunchResult {
  std::optional<RunningApplication> application;
  std::optional<Error> error;
};

LaunchResult launch(const std::vector<URL>& urls, const URL& application) {
  if (!application.isFileURL()) {
    return {std::nullopt, Error{g_quark_to_string(G_IO_ERROR), G_IO_ERROR_INVALID_ARGUMENT,
                                "the application " + quoted(application.absoluteString()) +
                                    " is not a desktop entry file"}};
  }
  const std::string path = application.path().string();
  DesktopAppInfo info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info)
    return {std::nullopt, notLaunchable(path)};

  GListOfStrings uris;
  for (const URL& url : urls)
    uris.list = g_list_append(uris.list, g_strdup(uriFor(url).c_str()));

  // No launch context: the program gets our environment as it is. The spawn flags leave out
  // G_SPAWN_DO_NOT_REAP_CHILD, so GLib starts the program through an intermediate process that it
  // reaps at once, and leave out G_SPAWN_CHILD_INHERITS_STDIN, so standard input is /dev/null.
  // Descriptors other than the three standard ones are closed in the program.
  pid_t pid = 0;
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info.get(), uris.list, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, rememberFirstPid, &pid,
      -1, -1, -1, &error);
  if (!launched) {
    LaunchResult result{std::nullopt, errorFrom(*error, "")};
    g_error_free(error);
    return result;
  }
  return {RunningApplication{pid}, std::nullopt};
}

}  // namespace

std::optional<URL> GioWorkspace::urlForApplication(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty())
    return std::nullopt;
  const std::string desktopFileId = bundleIdentifier + ".desktop";
  DesktopAppInfo info(g_desktop_app_info_new(desktopFileId.c_str()));
  if (!info)
    return std::nullopt;
  const char* filename = g_desktop_app_info_get_filename(info.get());
  if (filename == nullptr)
    return std::nullopt;
  return URL::fileURL(filename);
}

void GioWorkspace::open(const std::vector<URL>& urls, const URL& application,
                        const OpenConfiguration&, OpenCompletion completion) {
  globalQueue().async([urls, application, completion = std::move(completion)] {
    LaunchResult result = launch(urls, application);
    completion(std::move(result.application), std::move(result.error));
  });
}

}  // namespace platform
