#include "log/ZkLog.h"

#include <cstdlib>
#include <mutex>
#include <utility>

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
  // Guards `object`; held while the first read creates it, so that only one object is made.
  // Reads are rare (the hub keeps its own reference), so a lock costs nothing that matters.
  std::mutex lock;
  std::shared_ptr<ZkLog> object;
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
  if (!logFileOpen_.exchange(false, std::memory_order_acq_rel))
    return;
  (void)currentLogFileHandle_->sync();
  currentLogFileHandle_->close();
}

std::shared_ptr<ZkLog> ZkLog::sharedObject() {
  SharedState& state = shared();
  std::lock_guard guard(state.lock);
  if (!state.object)
    state.object = std::make_shared<ZkLog>();
  return state.object;
}

void ZkLog::setSharedObject(std::shared_ptr<ZkLog> object) {
  SharedState& state = shared();
  std::shared_ptr<ZkLog> outgoing;
  {
    std::lock_guard guard(state.lock);
    outgoing = std::exchange(state.object, std::move(object));
  }
  // The outgoing object may end its life here, outside the lock.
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
  if (hasLogFile())
    (void)currentLogFileHandle_->sync();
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
