#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/Dispatch.h"

namespace tessary {

// What the load jobs of one post find out, shared by reference between the jobs and the group
// notification. The jobs take `resultsLock` around each single map update; once `loadGroup` has
// drained nobody writes any more, so the manifest reads the maps without the lock.
struct PostResults {
  std::map<std::string, std::string> storedFiles;  // slot key -> stored file's bare name
  std::map<std::string, std::string> sharedLinks;  // slot key -> link text
  std::mutex resultsLock;
  platform::DispatchGroup loadGroup;
};

}  // namespace tessary
