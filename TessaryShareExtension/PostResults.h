#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/Utf8.h"

namespace tessary::extension {

// What the load jobs of one post find out, shared by reference between the jobs and the group
// notification. The jobs record through recordStored() and recordLink(), which take
// `resultsLock` around each single map update and make the text valid UTF-8 as it comes in, so
// that the manifest writes the maps as they are.
struct PostResults {
  using Names = std::map<std::string, std::string>;

  platform::Mutex resultsLock;
  Names storedFiles GUARDED_BY(resultsLock);  // slot key -> stored file's bare name
  Names sharedLinks GUARDED_BY(resultsLock);  // slot key -> link text
  platform::DispatchGroup loadGroup;

  void recordStored(const std::string& key, std::string_view name) EXCLUDES(resultsLock) {
    std::string valid = platform::makeValidUtf8(name);
    platform::MutexLock lock(resultsLock);
    storedFiles[key] = std::move(valid);
  }
  // A link is any text a provider hands over.
  void recordLink(const std::string& key, std::string_view text) EXCLUDES(resultsLock) {
    std::string valid = platform::makeValidUtf8(text);
    platform::MutexLock lock(resultsLock);
    sharedLinks[key] = std::move(valid);
  }

  // Copies of the maps as they are now; once `loadGroup` has drained they are final.
  Names stored() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return storedFiles;
  }
  Names links() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return sharedLinks;
  }

  // The maps themselves, moved out rather than copied: for the one reader after `loadGroup` has
  // drained, as a copy of a post of 10,000 files is 20,000 strings allocated for nothing.
  Names takeStored() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return std::move(storedFiles);
  }
  Names takeLinks() EXCLUDES(resultsLock) {
    platform::MutexLock lock(resultsLock);
    return std::move(sharedLinks);
  }
};

}  // namespace tessary::extension
