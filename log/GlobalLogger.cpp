#include "log/ZkLogger.h"

namespace zk {

const ZkLogger& log() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const ZkLogger* const logger = [] {
    const std::shared_ptr<ZkLogHub>& hub = ZkLogHub::shared();
    return new ZkLogger(hub);
  }();
  return *logger;
}

}  // namespace zk
