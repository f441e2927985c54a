/*
 * Names the two log files after the bundle, places them in the folder or the current directory,
 * and swaps them for a fresh current file.
 */
#include "log/LogRotation.h"

#include <system_error>

namespace tessary::log {

std::string logFileBaseName(const platform::Bundle& bundle) {
  if (!bundle.bundleIdentifier || bundle.bundleIdentifier->empty())
    return "app";
  std::string name = *bundle.bundleIdentifier;
  for (char& c : name) {
    if (c == '.')
      c = '_';
  }
  return name;
}

platform::URL logFileLocation(const std::optional<platform::URL>& folder,
                              const platform::Bundle& bundle, std::string_view suffix) {
  const std::string name = logFileBaseName(bundle) + std::string(suffix);
  if (folder)
    return folder->appending(name);
  std::error_code error;
  // absolute() fails when the current directory cannot be determined; the error overload keeps
  // that from throwing, and the bare relative name is returned instead.
  platform::Path path = std::filesystem::absolute(name, error);
  return platform::URL::fileURL(error ? platform::Path(name) : path);
}

std::unique_ptr<platform::WritableFile> rotateLogFiles(platform::Env& env,
                                                       const platform::Path& current,
                                                       const platform::Path& previous) {
  (void)env.removeItem(previous);
  // A symbolic link planted at the current location, say, is never followed.
  if (env.moveItem(current, previous))
    (void)env.removeItem(current);
  // Both results above may be failures, so this creation has the last word: it yields no file
  // while something still occupies the path.
  auto opened = env.createPrivateFileForAppending(current);
  if (!opened)
    return nullptr;
  return std::move(opened).value();
}

}  // namespace tessary::log
