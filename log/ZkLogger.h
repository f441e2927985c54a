#pragma once

// The front of the logging library: levels, the handler protocol, the hub and the logger.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace tessary::log {

// Where a logging statement is written, captured by default arguments at the call site. The
// compiler builtins stand in for SourceLocation, which clang 14 lacks with libstdc++ 12.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          int line = __builtin_LINE()) noexcept {
    return SourceLocation(file, function, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr int line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, const char* function, int line)
      : file_(file), function_(function), line_(line) {}
  const char* file_;
  const char* function_;
  int line_;
};

// A level is a mask: each constant has all lower bits set, so a numeric threshold lets through
// its own level and every more severe one.
using ZkLogLevel = std::uint8_t;
inline constexpr ZkLogLevel ZkLogLevel_off = 0;
inline constexpr ZkLogLevel ZkLogLevel_error = 1;
inline constexpr ZkLogLevel ZkLogLevel_warning = 3;
inline constexpr ZkLogLevel ZkLogLevel_userWarn = 7;
inline constexpr ZkLogLevel ZkLogLevel_user = 15;
inline constexpr ZkLogLevel ZkLogLevel_info = 31;
inline constexpr ZkLogLevel ZkLogLevel_timer = 63;
inline constexpr ZkLogLevel ZkLogLevel_debug = 127;
inline constexpr ZkLogLevel ZkLogLevel_all = 255;

// Receives log records. Handlers are told apart by identity, never by content. A handler may be
// called on several threads at once; any ordering among those calls is its own business.
class ZkLogHandler {
 public:
  virtual ~ZkLogHandler() = default;

  // One record. `file`, `function` and `line` locate the logging statement; `userInfo` is passed
  // through untouched and is empty in every record the system itself makes.
  virtual void log(ZkLogLevel level, std::string_view file, std::string_view function, int line,
                   const std::optional<std::string>& context, std::string_view message,
                   const std::any& userInfo) = 0;

  // The same record from a caller that gives its message up, so that a handler may build its
  // own line in the message's buffer rather than copy it: a record of megabytes is then held
  // once. The message's contents afterwards are unspecified. By default, the record as above.
  virtual void logTaking(ZkLogLevel level, std::string_view file, std::string_view function,
                         int line, const std::optional<std::string>& context, std::string&& message,
                         const std::any& userInfo) {
    log(level, file, function, line, context, message, userInfo);
  }

  // Pushes out whatever the handler has buffered.
  virtual void flush() = 0;
};

// Passes every record on to its handlers, in the order they were added. Its lock guards only the
// list: handlers are called outside it, so a handler may log, or add and remove handlers, while it
// handles a record. All methods may be called from any thread.
class ZkLogHub : public ZkLogHandler {
 public:
  ZkLogHub() = default;

  // The process-wide hub, created on first use.
  static const std::shared_ptr<ZkLogHub>& shared();

  // A snapshot of the list.
  virtual std::vector<std::shared_ptr<ZkLogHandler>> handlers() const;

  // Appends `handler` unless that very object is already in the list.
  virtual void addHandler(std::shared_ptr<ZkLogHandler> handler);

  // Removes every entry that is that very object; the others keep their order.
  virtual void removeHandler(const ZkLogHandler& handler);

  // Delivers to a snapshot of the list taken when the call starts: a handler added or removed
  // meanwhile takes effect from the next record on.
  void log(ZkLogLevel level, std::string_view file, std::string_view function, int line,
           const std::optional<std::string>& context, std::string_view message,
           const std::any& userInfo) override;
  // Every handler but the last sees the message as it was given; the last may take it.
  void logTaking(ZkLogLevel level, std::string_view file, std::string_view function, int line,
                 const std::optional<std::string>& context, std::string&& message,
                 const std::any& userInfo) override;
  void flush() override;

 private:
  mutable platform::Mutex lock_;
  std::vector<std::shared_ptr<ZkLogHandler>> handlers_ GUARDED_BY(lock_);
};

// Hands records to one handler, labelled with its context and the location of the logging
// statement. Filters nothing. Any thread.
class ZkLogger {
 public:
  explicit ZkLogger(std::shared_ptr<ZkLogHandler> handler,
                    std::optional<std::string> context = std::nullopt);
  virtual ~ZkLogger() = default;

  const std::shared_ptr<ZkLogHandler>& handler() const { return handler_; }
  const std::optional<std::string>& context() const { return context_; }

  // One record. The file, function and line are those of the statement that calls emit.
  virtual void emit(ZkLogLevel level, std::string_view message, const std::any& userInfo = {},
                    SourceLocation where = SourceLocation::current()) const;

  // The same record, giving `message` up to the handler (ZkLogHandler::logTaking). For a message
  // too large to be copied lightly. A name of its own: as an overload of emit() a string
  // literal would convert as well to either message.
  virtual void emitTaking(ZkLogLevel level, std::string&& message, const std::any& userInfo = {},
                          SourceLocation where = SourceLocation::current()) const;

  // Development helpers, compiled in but recording nothing.
  virtual void dev(std::string_view /*message*/, const std::any& /*userInfo*/ = {},
                   SourceLocation /*where*/ = SourceLocation::current()) const {}

  // Answers true without evaluating either expression.
  virtual bool devAssert(const std::function<bool()>& /*condition*/,
                         const std::function<std::string()>& /*message*/,
                         SourceLocation /*where*/ = SourceLocation::current()) const {
    return true;
  }

  // Return their argument unchanged and record nothing.
  template <class T>
  T&& value(std::string_view /*message*/, T&& value,
            SourceLocation /*where*/ = SourceLocation::current()) const {
    return std::forward<T>(value);
  }
  template <class T>
  T&& object(T&& value, SourceLocation /*where*/ = SourceLocation::current()) const {
    return std::forward<T>(value);
  }

 private:
  const std::optional<std::string> context_;
  const std::shared_ptr<ZkLogHandler> handler_;
};

// The global logger: no context, and the shared hub as its handler. Created once, on first use,
// by whichever thread gets there first; the shared log facility is registered with the hub as
// part of that creation.
const ZkLogger& log();

}  // namespace tessary::log
