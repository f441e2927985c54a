/*
 * Finds and remembers the one folder a process logs into. A single slot behind a mutex holds the
 * answer: setting a folder fills it, clearing empties it, and resolving reads it first and works
 * out a folder from the bundle and the environment only when it is empty. The mutex covers just
 * the copy in or out of the slot, not output or directory creation, so a longer call takes it
 * several times.
 */
#include "log/LogFolder.h"

#include <algorithm>
#include <cctype>

#include "platform/Mutex.h"

namespace tessary::log {
namespace {

struct FolderSlot {
  platform::Mutex lock;
  std::optional<platform::URL> folder GUARDED_BY(lock);
};

FolderSlot& folderSlot() {
  // Never destroyed: log files may be located while static objects are torn down.
  static auto* slot = new FolderSlot;
  return *slot;
}

void storeFolder(std::optional<platform::URL> folder) {
  FolderSlot& slot = folderSlot();
  platform::MutexLock guard(slot.lock);
  slot.folder = std::move(folder);
}

std::optional<platform::URL> appGroupLogFolder(platform::Env& env) {
  const std::string name = logFolderName(env.processName());
  const auto container = platform::applicationGroupContainer(env, kLogAppGroupIdentifier);
  if (!container)
    return std::nullopt;
  // Here the name comes before "Logs": "Photo Viewer" gives Photo/Logs in the container, while an
  // application gets Logs/Photo.
  return platform::URL::fileURL(*container).appending(name).appending("Logs");
}

void announce(platform::Env& env, const platform::URL& folder) {
  env.writeToStandardOutput("Using log folder path " + folder.absoluteString() + "\n");
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  // Cast to unsigned char first: std::tolower() is undefined for negative values other than EOF.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string logFolderName(std::string_view processName) {
  // Names such as "Photo Viewer" share the folder of the first word.
  const auto start = processName.find_first_not_of(' ');
  if (start == std::string_view::npos)
    return "App";
  const auto end = processName.find(' ', start);
  // For " Photo Viewer" start is 1 and end 6, so five characters are taken; with no space after
  // the word, npos takes the rest.
  return std::string(processName.substr(start, end == std::string_view::npos ? end : end - start));
}

std::optional<platform::URL> logFolderPath() {
  FolderSlot& slot = folderSlot();
  platform::MutexLock guard(slot.lock);
  return slot.folder;
}

void clearLogFolderPath() {
  storeFolder(std::nullopt);
}

void setLogFolderPath(const platform::URL& folder, platform::Env& env) {
  if (const auto earlier = logFolderPath()) {
    env.writeToStandardOutput("!!! Log folder path already set to " + earlier->path().string() +
                              " !!!\n");
  }
  (void)env.createPrivateDirectory(folder.path());
  // Stored whether or not the directory could be created.
  storeFolder(folder);
}

std::optional<platform::URL> resolveLogFolder(platform::Env& env, const platform::Bundle& bundle) {
  if (auto folder = logFolderPath()) {
    announce(env, *folder);
    return folder;
  }
  if (isAppExtension(bundle)) {
    // An extension's folder is announced only from the second call on.
    auto folder = appGroupLogFolder(env);
    // A missing container stores an empty slot, so the next call tries again.
    storeFolder(folder);
    return folder;
  }
  // An empty answer means there is no home to put the Library in.
  const platform::Path library = platform::xdgStateHome(env);
  if (library.is_absolute()) {
    storeFolder(platform::URL::fileURL(library).appending("Logs").appending(
        logFolderName(env.processName())));
  }
  // Read back from the slot, which is still empty when the state home was not absolute.
  auto folder = logFolderPath();
  if (folder)
    announce(env, *folder);
  return folder;
}

bool isAppExtension(const platform::Bundle& bundle) {
  // A JSON null counts as no entry.
  if (const auto extension = bundle.objectForInfoDictionaryKey("NSExtension");
      extension && !extension->is_null()) {
    return true;
  }
  if (const auto type = bundle.objectForInfoDictionaryKey("CFBundlePackageType");
      type && type->is_string() && type->get_ref<const std::string&>() == "XPC!") {
    return true;
  }
  if (!bundle.bundleIdentifier)
    return false;
  const std::string_view identifier = *bundle.bundleIdentifier;
  // Two dots make three parts, so "b.ShareExtension" with one is refused; past this check rfind()
  // is sure to find a dot.
  const auto dots = std::count(identifier.begin(), identifier.end(), '.');
  if (dots < 2)
    return false;
  const std::string_view last = identifier.substr(identifier.rfind('.') + 1);
  return lowerCased(last).find("extension") != std::string::npos;
}

}  // namespace tessary::log
