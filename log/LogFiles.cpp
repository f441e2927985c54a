// The current and the previous log file, and their rotation when an object is set up.

#include <system_error>

#include "log/ZkLog.h"
#include "platform/Bundle.h"

namespace zk {
namespace {

std::string baseName() {
  const auto bundle = platform::mainBundle();
  if (!bundle->bundleIdentifier || bundle->bundleIdentifier->empty())
    return "app";
  std::string name = *bundle->bundleIdentifier;
  for (char& c : name) {
    if (c == '.')
      c = '_';
  }
  return name;
}

}  // namespace

platform::URL ZkLog::pathOfLogFile(std::string_view suffix) {
  const std::string name = baseName() + std::string(suffix);
  if (const auto folder = getLogFolder())
    return folder->appending(name);
  // Without a folder the name stands relative to the current directory.
  std::error_code error;
  platform::Path path = std::filesystem::absolute(name, error);
  return platform::URL::fileURL(error ? platform::Path(name) : path);
}

platform::URL ZkLog::pathOfCurrentLogFile() {
  return pathOfLogFile(".log");
}

platform::URL ZkLog::pathOfPreviousLogFile() {
  return pathOfLogFile("-prev.log");
}

void ZkLog::openLogFile() {
  const auto folder = getLogFolder();
  if (!folder)
    return;
  // Log lines name the user's files: only the user may read them.
  (void)env_.createPrivateDirectory(folder->path());
  const platform::URL current = pathOfCurrentLogFile();
  const platform::URL previous = pathOfPreviousLogFile();
  currentLogFilePath_ = current;

  (void)env_.removeItem(previous.path());
  // Whatever is left at the current location once it could not be moved (a symbolic link
  // planted there, say) is removed, never written through; should it stay, there is no log file.
  if (env_.moveItem(current.path(), previous.path()))
    (void)env_.removeItem(current.path());

  auto opened = env_.createPrivateFileForAppending(current.path());
  if (!opened || !*opened)
    return;
  currentLogFileHandle_ = std::move(opened).value();
  logFileOpen_.store(true, std::memory_order_release);
}

std::optional<std::string> ZkLog::dataOfCurrentLogFile() {
  flush();
  auto content = env_.readFile(pathOfCurrentLogFile().path());
  if (!content)
    return std::nullopt;
  return std::move(content).value();
}

std::optional<std::string> ZkLog::dataOfPreviousLogFile() {
  auto content = env_.readFile(pathOfPreviousLogFile().path());
  if (!content)
    return std::nullopt;
  return std::move(content).value();
}

}  // namespace zk
