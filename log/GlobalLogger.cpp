#include "log/ZkLog.h"
#include "log/ZkLogger.h"

namespace tessary::log {

const ZkLogger& log() {
  // A function-local static is initialised once, even when several threads arrive together, so
  // the shared facility joins the hub exactly once.
  static const ZkLogger* const logger = [] {
    const std::shared_ptr<ZkLogHub>& hub = ZkLogHub::shared();
    hub->addHandler(ZkLog::sharedObject());
    return new ZkLogger(hub);
  }();
  return *logger;
}

}  // namespace tessary::log
