#include "log/ZkLog.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "log/LogFolder.h"
#include "log/LogLine.h"
#include "log/LogRotation.h"
#include "log/Redact.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/NotificationCenter.h"

namespace tessary::log {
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
  platform::Mutex lock;
  std::shared_ptr<ZkLog> object GUARDED_BY(lock);
};

SharedState& shared() {
  // Never destroyed: records may arrive while static objects are torn down.
  static auto* state = new SharedState;
  return *state;
}

// Keeps the calling frame on the stack: the stack excerpt counts frames, and a log entry point
// that jumped into the writer as a tail call would be missing from it.
inline void keepFrame() {
  __asm__ __volatile__("" ::: "memory");
}

bool isErrorOrWarning(ZkLogLevel level) {
  return level == ZkLogLevel_error || level == ZkLogLevel_warning;
}

std::string formatted(const char* format, va_list arguments) {
  if (format == nullptr)
    return {};
  char buffer[512];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  std::string text;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    text.assign(buffer, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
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
  // The exit hook comes after the host's will-terminate notification when the host posts one: the
  // file then holds nothing the notification's sync has not pushed out, and a second fdatasync
  // would only add its wait to the end of every run.
  center.addObserver(this, kProcessWillExitNotification, [this] {
    if (appendedSinceSync_.load(std::memory_order_acquire))
      flush();
  });
  static const bool exitHookInstalled = std::atexit(&postProcessWillExit) == 0;
  (void)exitHookInstalled;
}

void ZkLog::closeLogFile() {
  if (!logFileOpen_.exchange(false, std::memory_order_acq_rel))
    return;
  writerLock_.lock();
  writeQueuedLines();
  (void)appendedSinceSync_.exchange(false, std::memory_order_acq_rel);
  (void)currentLogFileHandle_->sync();
  currentLogFileHandle_->close();
  writerLock_.unlock();
}

std::shared_ptr<ZkLog> ZkLog::sharedObject() {
  SharedState& state = shared();
  platform::MutexLock guard(state.lock);
  if (!state.object)
    state.object = std::make_shared<ZkLog>();
  return state.object;
}

void ZkLog::setSharedObject(std::shared_ptr<ZkLog> object) {
  SharedState& state = shared();
  std::shared_ptr<ZkLog> outgoing;
  {
    platform::MutexLock guard(state.lock);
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
  log::clearLogFolderPath();
  setSharedObject(std::make_shared<ZkLog>());
}

void ZkLog::flush() {
  if (!hasLogFile())
    return;
  writerLock_.lock();
  writeQueuedLines();
  // Cleared before the sync: a line appended while it runs is left for the next one.
  (void)appendedSinceSync_.exchange(false, std::memory_order_acq_rel);
  (void)currentLogFileHandle_->sync();
  writeQueuedLinesThenRelease();
}

void ZkLog::queueFileLine(std::string_view line, std::string& heap, bool wait) {
  const bool inHeap = line.data() == heap.data() && line.size() == heap.size();
  {
    platform::SpinningMutexLock queue(queueLock_);
    if (inHeap && queuedLines_.empty())
      queuedLines_.swap(heap);
    else
      queuedLines_.append(line);
  }
  if (wait) {
    writerLock_.lock();
  } else if (!writerLock_.tryLock()) {
    return;  // the thread that holds it writes this line before it lets go
  }
  writeQueuedLinesThenRelease();
}

void ZkLog::writeQueuedLines() {
  std::string lines;
  while (true) {
    {
      platform::SpinningMutexLock queue(queueLock_);
      if (queuedLines_.empty())
        return;
      lines.swap(queuedLines_);
    }
    // A failed write (a full disk, say) loses these lines for the file and nothing else.
    (void)currentLogFileHandle_->append(lines);
    lines.clear();
  }
}

void ZkLog::writeQueuedLinesThenRelease() {
  while (true) {
    writeQueuedLines();
    writerLock_.unlock();
    // A line queued after the last look, by a thread that found the lock still held, would be
    // left behind: whoever takes the lock next writes it, this thread unless another has.
    {
      platform::SpinningMutexLock queue(queueLock_);
      if (queuedLines_.empty())
        return;
    }
    if (!writerLock_.tryLock())
      return;
  }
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

// ---- The log folder and the log files.

std::optional<platform::URL> ZkLog::logFolderPath() {
  return log::logFolderPath();
}

void ZkLog::setLogFolderPath(const platform::URL& folder, platform::Env& env) {
  log::setLogFolderPath(folder, env);
}

std::optional<platform::URL> ZkLog::getLogFolder() {
  return resolveLogFolder(env_, *platform::mainBundle());
}

platform::URL ZkLog::pathOfLogFile(std::string_view suffix) {
  return logFileLocation(getLogFolder(), *platform::mainBundle(), suffix);
}

platform::URL ZkLog::pathOfCurrentLogFile() {
  return pathOfLogFile(kCurrentLogSuffix);
}

platform::URL ZkLog::pathOfPreviousLogFile() {
  return pathOfLogFile(kPreviousLogSuffix);
}

void ZkLog::openLogFile() {
  const auto folder = getLogFolder();
  if (!folder)
    return;
  // Log lines name the user's files: only the user may read them.
  (void)env_.createPrivateDirectory(folder->path());
  const platform::URL current = pathOfCurrentLogFile();
  const platform::URL previous = pathOfPreviousLogFile();
  currentLogFilePath_ = current;
  currentLogFileHandle_ = rotateLogFiles(env_, current.path(), previous.path());
  if (currentLogFileHandle_)
    logFileOpen_.store(true, std::memory_order_release);
}

std::optional<std::string> ZkLog::dataOfCurrentLogFile() {
  flush();
  auto content = env_.readFile(pathOfCurrentLogFile().path());
  if (!content)
    return std::nullopt;
  return std::move(content).value();
}

std::optional<std::string> ZkLog::dataOfPreviousLogFile() {
  auto content = env_.readFile(pathOfPreviousLogFile().path());
  if (!content)
    return std::nullopt;
  return std::move(content).value();
}

// ---- Records.

void ZkLog::logFormat(ZkLogLevel level, std::string_view file, std::string_view /*function*/,
                      int line, const std::optional<std::string>& context, const char* format,
                      ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatted(format, arguments);
  va_end(arguments);
  writeRecord(level, file, line, context, message, std::any(),
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::logFormatV(ZkLogLevel level, std::string_view file, std::string_view /*function*/,
                       int line, const std::optional<std::string>& context, const char* format,
                       va_list arguments) {
  const std::string message = formatted(format, arguments);
  writeRecord(level, file, line, context, message, std::any(),
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::log(ZkLogLevel level, std::string_view file, std::string_view /*function*/, int line,
                const std::optional<std::string>& context, std::string_view message,
                const std::any& userInfo) {
  writeRecord(level, file, line, context, message, userInfo,
              __builtin_extract_return_addr(__builtin_return_address(0)));
  keepFrame();
}

void ZkLog::logTaking(ZkLogLevel level, std::string_view file, std::string_view /*function*/,
                      int line, const std::optional<std::string>& context, std::string&& message,
                      const std::any& userInfo) {
  std::string owned = std::move(message);
  writeRecord(level, file, line, context, owned, userInfo,
              __builtin_extract_return_addr(__builtin_return_address(0)), &owned);
  keepFrame();
}

// `owned`, when given, is the string `message` views, which the record may use up.
void ZkLog::writeRecord(ZkLogLevel level, std::string_view file, int line,
                        const std::optional<std::string>& context, std::string_view message,
                        const std::any& /*userInfo*/, const void* caller, std::string* owned) {
  if (this->level() < level)
    return;
  const bool screen = debug();
  const bool toFile = hasLogFile();
  if (!screen && !toFile)
    return;

  char stack[512];
  std::string heap;
  std::string_view fileText;
  {
    // Standard error may end up in a terminal's scroll-back or a desktop session log, so it
    // gets the same masked text as the file. Masked before it is escaped: a line break or a tab
    // after a key word is a separator only as itself. The home folder is asked for anew, and
    // only when a rule may look for it.
    std::string masked;   // only for a message that redaction changes
    std::string escaped;  // only for a message with control characters
    const std::string home =
        redactReadsHomeFolder(message) ? env_.homeDirectory().string() : std::string();
    const std::string_view text = withVisibleControls(redact(message, home, masked), escaped);
    const std::string_view label = contextLabelText(context, file);

    if (screen) {
      ScreenLineParts parts;
      parts.onMainThread = platform::isMainThread();
      if (const double start = startTime_.load(std::memory_order_relaxed); start > 0)
        parts.elapsed = env_.now() - start;
      parts.labelText = label;
      // The byte before the return address: a call that does not return may be the last
      // instruction of its function.
      const std::string origin =
          caller == nullptr
              ? std::string()
              : callerOrigin(env_.imageContaining(static_cast<const char*>(caller) - 1));
      parts.origin = origin;
      parts.file = file;
      parts.line = line;
      // Frames 0 and 1 of the stack are this writer and the entry point that called it.
      const std::string excerpt =
          isErrorOrWarning(level) ? stackExcerpt(env_.callStackSymbols()) : std::string();
      parts.excerpt = excerpt;
      const std::string out = screenLine(level, text, parts);
      platform::SpinningMutexLock oneLine(lineLock_);
      env_.writeToStandardError(out);
    }

    if (toFile) {
      // A text that masking and escaping left as it was is still the caller's string: the line
      // goes around it in place, and the queue takes it whole.
      if (owned != nullptr && text.data() == owned->data() && text.size() == owned->size()) {
        fileLineInPlace(level, timestampText(env_.currentDate()), label, *owned);
        heap.swap(*owned);
        fileText = heap;
      } else {
        fileText = fileLine(level, timestampText(env_.currentDate()), label, text, stack, heap);
      }
    }
  }  // the masked and escaped texts are freed before the write, not after it

  if (toFile) {
    // An error or a warning is synced before the record returns, so it is written first, with
    // whatever was queued before it.
    const bool synced = isErrorOrWarning(level);
    appendedSinceSync_.store(true, std::memory_order_release);
    queueFileLine(fileText, heap, /*wait=*/synced);
    if (synced) {
      (void)appendedSinceSync_.exchange(false, std::memory_order_acq_rel);
      (void)currentLogFileHandle_->sync();
    }
  }
}

}  // namespace tessary::log
