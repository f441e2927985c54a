// Where the log files of this process live.

#include <algorithm>
#include <cctype>
#include <mutex>

#include "log/ZkLog.h"
#include "platform/Bundle.h"

namespace zk {
namespace {

struct FolderSlot {
  std::mutex lock;
  std::optional<platform::URL> folder;
};

FolderSlot& folderSlot() {
  // Never destroyed: log files may be located while static objects are torn down.
  static auto* slot = new FolderSlot;
  return *slot;
}

void storeFolder(std::optional<platform::URL> folder) {
  FolderSlot& slot = folderSlot();
  std::lock_guard guard(slot.lock);
  slot.folder = std::move(folder);
}

// The program's name up to its first space; names such as "Photo Viewer" share the folder of the
// first word. Leading spaces are skipped, so the name is never empty.
std::string logFolderName(platform::Env& env) {
  const std::string process = env.processName();
  const auto start = process.find_first_not_of(' ');
  if (start == std::string::npos)
    return "App";
  const auto end = process.find(' ', start);
  return process.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void announce(platform::Env& env, const platform::URL& folder) {
  env.writeToStandardOutput("Using log folder path " + folder.absoluteString() + "\n");
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<platform::URL> ZkLog::logFolderPath() {
  FolderSlot& slot = folderSlot();
  std::lock_guard guard(slot.lock);
  return slot.folder;
}

void ZkLog::clearLogFolderPath() {
  storeFolder(std::nullopt);
}

void ZkLog::setLogFolderPath(const platform::URL& folder, platform::Env& env) {
  if (const auto earlier = logFolderPath()) {
    env.writeToStandardOutput("!!! Log folder path already set to " + earlier->path().string() +
                              " !!!\n");
  }
  (void)env.createPrivateDirectory(folder.path());
  storeFolder(folder);
}

std::optional<platform::URL> ZkLog::getLogFolder() {
  if (const auto folder = logFolderPath()) {
    announce(env_, *folder);
    return folder;
  }
  if (isAppExtension()) {
    // An extension's folder is announced only from the second call on.
    auto folder = appGroupLogFolder(env_);
    storeFolder(folder);
    return folder;
  }
  // An empty answer means there is no home to put the Library in.
  const platform::Path library = platform::xdgStateHome(env_);
  if (library.is_absolute())
    storeFolder(platform::URL::fileURL(library).appending("Logs").appending(logFolderName(env_)));
  const auto folder = logFolderPath();
  if (folder)
    announce(env_, *folder);
  return folder;
}

bool ZkLog::isAppExtension() {
  const auto bundle = platform::mainBundle();
  if (const auto extension = bundle->objectForInfoDictionaryKey("NSExtension");
      extension && !extension->is_null()) {
    return true;
  }
  if (const auto type = bundle->objectForInfoDictionaryKey("CFBundlePackageType");
      type && type->is_string() && type->get_ref<const std::string&>() == "XPC!") {
    return true;
  }
  if (!bundle->bundleIdentifier)
    return false;
  const std::string_view identifier = *bundle->bundleIdentifier;
  const auto dots = std::count(identifier.begin(), identifier.end(), '.');
  if (dots < 2)
    return false;
  const std::string_view last = identifier.substr(identifier.rfind('.') + 1);
  return lowerCased(last).find("extension") != std::string::npos;
}

std::optional<platform::URL> ZkLog::appGroupLogFolder(platform::Env& env) {
  const std::string name = logFolderName(env);
  const auto container = platform::applicationGroupContainer(env, appGroupIdentifier);
  if (!container)
    return std::nullopt;
  return platform::URL::fileURL(*container).appending(name).appending("Logs");
}

}  // namespace zk
