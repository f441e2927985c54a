/*
 * Runs a desktop entry through GLib to get reference answers: its key file values, and the
 * argument vectors a launch would produce. Values come from a GKeyFile that is loaded once and
 * then queried. Launches are real GLib launches, but a small shell script takes the place of
 * GLib's launch helper and writes its arguments to a file named by its process ID. The PIDs GLib
 * reports lead back to those files, which are read once each process has ended. The script must be
 * in place before the first launch in the process.
 */
#include "desktop/DesktopEntryGlib.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tessary::desktop {
namespace {

GKeyFile* keyFile(void* file) {
  return static_cast<GKeyFile*>(file);
}

// Takes ownership of a string GLib allocated: it is copied, then freed with g_free. Null becomes
// none, so an absent value stays distinct from an empty one.
std::optional<std::string> taken(gchar* value) {
  if (value == nullptr)
    return std::nullopt;
  std::string copy(value);
  g_free(value);
  return copy;
}

// Only a single quote needs care inside single quotes: it closes the quoting, adds an escaped
// quote and reopens it, so a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The folder the recorder writes to, made with the recorder on first use: each program it stands
// for leaves its arguments, each followed by a NUL, in a file named by its process ID.
const std::string& recordings() {
  static const std::string* folder = [] {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/glib-launches.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      ::abort();
    const std::string recorder = pattern + "/launch-helper";
    {
      // The inner scope closes the script before it can be run; a file still open for writing
      // cannot be executed.
      std::ofstream out(recorder, std::ios::binary | std::ios::trunc);
      out << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << shellQuoted(pattern) << "/$$\n";
    }
    if (::chmod(recorder.c_str(), 0700) != 0)
      ::abort();
    // GLib reads it once, at its first launch.
    ::setenv("GIO_LAUNCH_DESKTOP", recorder.c_str(), 1);
    return new std::string(pattern);
  }();
  return *folder;
}

void collectPid(GDesktopAppInfo*, GPid pid, gpointer pids) {
  static_cast<std::vector<GPid>*>(pids)->push_back(pid);
}

// Splits at each NUL, so empty arguments survive: "ls", NUL, NUL gives "ls" and "". A missing
// recording gives an empty list.
std::vector<std::string> recordedArguments(GPid pid) {
  const std::string path = recordings() + "/" + std::to_string(pid);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  ::unlink(path.c_str());
  std::vector<std::string> arguments;
  std::string argument;
  std::istringstream fields(content.str());
  while (std::getline(fields, argument, '\0'))
    arguments.push_back(argument);
  return arguments;
}

}  // namespace

GlibKeyFile::GlibKeyFile(std::string_view text) : file_(g_key_file_new()) {
  GError* error = nullptr;
  // Without this flag GLib keeps only the translations for the current locale, and lookups in
  // other locales would miss theirs.
  if (!g_key_file_load_from_data(keyFile(file_), text.data(), text.size(),
                                 G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
    g_clear_error(&error);
    return;
  }
  gchar* start = g_key_file_get_start_group(keyFile(file_));
  desktopEntry_ = start != nullptr && std::string_view(start) == G_KEY_FILE_DESKTOP_GROUP;
  g_free(start);
}

GlibKeyFile::~GlibKeyFile() {
  g_key_file_free(keyFile(file_));
}

std::vector<std::string> GlibKeyFile::keys() const {
  std::vector<std::string> out;
  if (!desktopEntry_)
    return out;
  gchar** keys = g_key_file_get_keys(keyFile(file_), G_KEY_FILE_DESKTOP_GROUP, nullptr, nullptr);
  for (gchar** key = keys; key && *key; ++key)
    out.emplace_back(*key);
  g_strfreev(keys);
  return out;
}

std::optional<std::string> GlibKeyFile::string(const std::string& key) const {
  if (!desktopEntry_)
    return std::nullopt;
  return taken(
      g_key_file_get_string(keyFile(file_), G_KEY_FILE_DESKTOP_GROUP, key.c_str(), nullptr));
}

std::optional<std::string> GlibKeyFile::localeString(const std::string& key,
                                                     const std::string& locale) const {
  if (!desktopEntry_)
    return std::nullopt;
  return taken(g_key_file_get_locale_string(keyFile(file_), G_KEY_FILE_DESKTOP_GROUP, key.c_str(),
                                            locale.c_str(), nullptr));
}

bool GlibKeyFile::boolean(const std::string& key) const {
  return desktopEntry_ &&
         g_key_file_get_boolean(keyFile(file_), G_KEY_FILE_DESKTOP_GROUP, key.c_str(), nullptr);
}

std::optional<std::vector<std::vector<std::string>>> glibCommandLines(
    const platform::Path& entryFile, const std::vector<std::string>& uris, std::string& why) {
  (void)recordings();
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entryFile.c_str());
  if (info == nullptr) {
    why = "GLib takes it for no application it can launch";
    return std::nullopt;
  }
  GList* list = nullptr;
  // Prepending in reverse keeps the order of `uris`. The nodes borrow the strings, so g_list_free
  // below frees the nodes alone.
  for (auto uri = uris.rbegin(); uri != uris.rend(); ++uri)
    list = g_list_prepend(list, const_cast<char*>(uri->c_str()));
  std::vector<GPid> pids;
  GError* error = nullptr;
  // Not reaped by GLib: each is waited for here, so its recording is whole when read.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, list, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      collectPid, &pids, &error);
  g_list_free(list);
  g_object_unref(info);
  std::vector<std::vector<std::string>> commands;
  // Runs before the result is checked, so that a launch failing partway still has its started
  // processes reaped and their recordings removed.
  for (const GPid pid : pids) {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    commands.push_back(recordedArguments(pid));
  }
  if (!launched) {
    why = error ? error->message : "GLib did not launch it";
    g_clear_error(&error);
    return std::nullopt;
  }
  return commands;
}

}  // namespace tessary::desktop
