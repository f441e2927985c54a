/*
 * Carries log records from a logger to its handler and, through the hub, on to a list of handlers.
 * A logger adds its context and the call site; the hub copies its list under the lock and then
 * calls the handlers without it. The copied shared pointers keep a handler alive until the call
 * ends, even if another thread removes it meanwhile.
 */
#include "log/ZkLogger.h"

#include <algorithm>
#include <utility>

namespace tessary::log {

// Initialization of the local static runs once even if several threads make the first call, and
// the returned reference stays valid for the rest of the process.
const std::shared_ptr<ZkLogHub>& ZkLogHub::shared() {
  // Never destroyed: records may arrive while static objects are torn down.
  static auto* hub = new std::shared_ptr<ZkLogHub>(std::make_shared<ZkLogHub>());
  return *hub;
}

std::vector<std::shared_ptr<ZkLogHandler>> ZkLogHub::handlers() const {
  platform::MutexLock guard(lock_);
  return handlers_;
}

void ZkLogHub::addHandler(std::shared_ptr<ZkLogHandler> handler) {
  platform::MutexLock guard(lock_);
  // The search and the append share one hold of the lock; otherwise two threads adding the same
  // handler could both find it absent.
  const bool present = std::any_of(handlers_.begin(), handlers_.end(),
                                   [&](const auto& entry) { return entry == handler; });
  if (!present)
    handlers_.push_back(std::move(handler));
}

void ZkLogHub::removeHandler(const ZkLogHandler& handler) {
  platform::MutexLock guard(lock_);
  std::erase_if(handlers_, [&](const auto& entry) { return entry.get() == &handler; });
}

void ZkLogHub::log(ZkLogLevel level, std::string_view file, std::string_view function, int line,
                   const std::optional<std::string>& context, std::string_view message,
                   const std::any& userInfo) {
  for (const auto& handler : handlers()) {
    handler->log(level, file, function, line, context, message, userInfo);
  }
}

void ZkLogHub::logTaking(ZkLogLevel level, std::string_view file, std::string_view function,
                         int line, const std::optional<std::string>& context, std::string&& message,
                         const std::any& userInfo) {
  const std::vector<std::shared_ptr<ZkLogHandler>> snapshot = handlers();
  // back() below needs at least one element.
  if (snapshot.empty())
    return;
  // Stops before the last handler: with three handlers, indexes 0 and 1 are served here and the
  // third gets the message itself. It must come last, because the text is unspecified once taken.
  for (std::size_t i = 0; i + 1 < snapshot.size(); ++i)
    snapshot[i]->log(level, file, function, line, context, message, userInfo);
  snapshot.back()->logTaking(level, file, function, line, context, std::move(message), userInfo);
}

void ZkLogHub::flush() {
  for (const auto& handler : handlers())
    handler->flush();
}

ZkLogger::ZkLogger(std::shared_ptr<ZkLogHandler> handler, std::optional<std::string> context)
    : context_(std::move(context)), handler_(std::move(handler)) {}

void ZkLogger::emit(ZkLogLevel level, std::string_view message, const std::any& userInfo,
                    SourceLocation where) const {
  handler_->log(level, where.file_name(), where.function_name(), where.line(), context_, message,
                userInfo);
}

void ZkLogger::emitTaking(ZkLogLevel level, std::string&& message, const std::any& userInfo,
                          SourceLocation where) const {
  // A named rvalue reference is an lvalue, so the message needs std::move again to bind to the
  // handler's parameter.
  handler_->logTaking(level, where.file_name(), where.function_name(), where.line(), context_,
                      std::move(message), userInfo);
}

}  // namespace tessary::log
