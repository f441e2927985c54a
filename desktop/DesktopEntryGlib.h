#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Env.h"

namespace tessary::desktop {

// What the desktop's own library makes of a desktop entry: GLib's GKeyFile for the key file, and
// GDesktopAppInfo for the programs a launch starts. The reference DesktopEntry is compared with;
// it links GLib, so for tests only.

// GKeyFile's reading of `text`, every translation kept.
class GlibKeyFile {
 public:
  explicit GlibKeyFile(std::string_view text);
  ~GlibKeyFile();
  GlibKeyFile(const GlibKeyFile&) = delete;
  GlibKeyFile& operator=(const GlibKeyFile&) = delete;

  // GKeyFile read the text and its first group is [Desktop Entry]: GDesktopAppInfo's test of
  // what is a desktop entry. Else the accessors below give nothing.
  bool isDesktopEntry() const { return desktopEntry_; }
  // Every key of the [Desktop Entry] group (of all of its groups of that name), in no order.
  std::vector<std::string> keys() const;
  // g_key_file_get_string: none where GLib has no value.
  std::optional<std::string> string(const std::string& key) const;
  // g_key_file_get_locale_string with `locale`.
  std::optional<std::string> localeString(const std::string& key, const std::string& locale) const;
  // g_key_file_get_boolean: false where GLib has no value.
  bool boolean(const std::string& key) const;

 private:
  void* file_;  // a GKeyFile
  bool desktopEntry_ = false;
};

// The programs GDesktopAppInfo starts for the entry at `entryFile` with `uris`, each as its
// argument vector, program first, in the order they were started. GLib runs each through its
// launch helper; here that helper is a recorder, so nothing of the entry runs. None, with GLib's
// reason in `why`, when GLib does not take the file for an application or fails to launch it.
// Call it from one thread; the first call fixes the helper for the process (GIO_LAUNCH_DESKTOP).
std::optional<std::vector<std::vector<std::string>>> glibCommandLines(
    const platform::Path& entryFile, const std::vector<std::string>& uris, std::string& why);

}  // namespace tessary::desktop
