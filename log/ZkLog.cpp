#include "log/ZkLog.h"

#include <cstdlib>
#include <mutex>

#include "platform/NotificationCenter.h"

namespace zk {
namespace {

// Posted by the exit-time hook below. The shared object is never destroyed, so without the hook
// a process that simply returns from main() or calls exit() would leave its last lines
// unsynchronized.
constexpr std::string_view kProcessWillExitNotification = "ZkLogProcessWillExitNotification";

void postProcessWillExit() {
  platform::NotificationCenter::defaultCenter().post(kProcessWillExitNotification);
}

struct SharedState {
  std::atomic<std::shared_ptr<ZkLog>> object;
  // Serializes the creation by the first read, so that only one object is ever made by it.
  std::mutex creation;
};

SharedState& shared() {
  // Never destroyed: records may arrive while static objects are torn down.
  static auto* state = new SharedState;
  return *state;
}

}  // namespace

ZkLog::ZkLog(platform::Env& env, platform::UserDefaults& defaults) : env_(env) {
  setup(defaults);
}

ZkLog::~ZkLog() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  closeLogFile();
}

void ZkLog::setup(platform::UserDefaults& defaults) {
  startTime_.store(env_.now());
  ZkLogLevel level = ZkLogLevel_info;
  if (defaults.boolForKey("LogVerbose"))
    level = ZkLogLevel_all;
  if (defaults.boolForKey("Debug")) {
    setDebug(true);
    level = ZkLogLevel_all;
  }
  setLevel(level);

  openLogFile();

  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(this, platform::kApplicationWillTerminateNotification,
                     [this] { applicationWillTerminate(); });
  center.addObserver(this, kProcessWillExitNotification, [this] { applicationWillTerminate(); });
  static const bool exitHookInstalled = std::atexit(&postProcessWillExit) == 0;
  (void)exitHookInstalled;
}

void ZkLog::closeLogFile() {
  const std::shared_ptr<platform::WritableFile> handle = currentLogFileHandle_.exchange(nullptr);
  if (handle)
    (void)handle->sync();
  // The handle's deleter closes the file once a record still writing on another thread is done.
}

std::shared_ptr<ZkLog> ZkLog::sharedObject() {
  SharedState& state = shared();
  if (auto current = state.object.load())
    return current;
  std::lock_guard guard(state.creation);
  if (auto current = state.object.load())
    return current;
  auto created = std::make_shared<ZkLog>();
  state.object.store(created);
  return created;
}

void ZkLog::setSharedObject(std::shared_ptr<ZkLog> object) {
  shared().object.store(std::move(object));
}

void ZkLog::reinitSharedObject() {
  sharedObject()->closeLogFile();
  setSharedObject(std::make_shared<ZkLog>());
}

void ZkLog::resetSharedObject() {
  sharedObject()->closeLogFile();
  clearLogFolderPath();
  setSharedObject(std::make_shared<ZkLog>());
}

void ZkLog::flush() {
  if (const auto handle = currentLogFileHandle_.load())
    (void)handle->sync();
}

void ZkLog::shutdown() {
  closeLogFile();
}

void ZkLog::resetStartTime() {
  startTime_.store(env_.now());
}

void ZkLog::applicationWillTerminate() {
  flush();
}

}  // namespace zk
