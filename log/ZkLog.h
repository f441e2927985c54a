#pragma once

// The file-and-screen log facility: one shared object per process receives every record through
// the hub, writes a plain, redacted, time-stamped line to the current log file and, in debug mode,
// a decorated line to standard error (the two lines are shown in log/LogLine.h).
//
// The object holds the settings, the current log file and its lifecycle. Where the log folder is
// (log/LogFolder.h) and how the files rotate (log/LogRotation.h) are units of their own: each
// object set up rotates the files, so <bundle id with "_" for ".">.log becomes ...-prev.log and a
// fresh .log is opened.

#include <any>
#include <atomic>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/ZkLogger.h"
#include "platform/Env.h"
#include "platform/Mutex.h"
#include "platform/URL.h"
#include "platform/UserDefaults.h"

namespace tessary::log {

// Every method may be called from any thread, and records may arrive on several threads at once:
// the bytes of one line reach each destination in one write request and never mix with another
// line's. File errors are absorbed: a line that cannot be written is lost for that destination
// and nothing else happens.
//
// An object registers for kApplicationWillTerminateNotification (and for the exit of the
// process through exit()) while it lives, and synchronizes its log file when either comes.
class ZkLog : public ZkLogHandler {
 public:
  // Sets up a new object: reads "LogVerbose" and "Debug" from `defaults`, rotates the log files
  // and opens a fresh current log file when there is a log folder. `env` must outlive the object.
  explicit ZkLog(platform::Env& env = platform::Env::Default(),
                 platform::UserDefaults& defaults = platform::UserDefaults::standard());
  // Stops observing the notifications, then synchronizes and closes the log file.
  ~ZkLog() override;
  ZkLog(const ZkLog&) = delete;
  ZkLog& operator=(const ZkLog&) = delete;

  // Debug mode: only then is a screen line written for each record.
  bool debug() const { return debug_.load(std::memory_order_relaxed); }
  void setDebug(bool debug) { debug_.store(debug, std::memory_order_relaxed); }

  // Records of a level numerically above the threshold are dropped.
  ZkLogLevel level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(ZkLogLevel level) { level_.store(level, std::memory_order_relaxed); }

  // Where the current log file was opened; kept after shutdown(). None when there was no folder.
  const std::optional<platform::URL>& currentLogFilePath() const { return currentLogFilePath_; }
  // Whether a log file is open.
  bool hasLogFile() const { return logFileOpen_.load(std::memory_order_acquire); }

  // ---- The shared object.

  // Created by the first read, with the process's Env and settings.
  static std::shared_ptr<ZkLog> sharedObject();
  // Replaces the shared object without closing the outgoing one's file. Replacing it before it
  // was ever read creates no object of its own.
  static void setSharedObject(std::shared_ptr<ZkLog> object);
  // Closes the shared object's log file and replaces it with a new object, which rotates the log
  // files. A hub that holds the outgoing object keeps delivering to it; it writes no file lines.
  static void reinitSharedObject();
  // As reinitSharedObject(), and forgets the log folder before the new object is made, so that it
  // is resolved afresh.
  static void resetSharedObject();

  // ---- The log folder, one per process.

  // The folder set or resolved so far, if any (log::logFolderPath()).
  static std::optional<platform::URL> logFolderPath();
  // log::setLogFolderPath().
  static void setLogFolderPath(const platform::URL& folder,
                               platform::Env& env = platform::Env::Default());
  // log::resolveLogFolder() for the main bundle.
  std::optional<platform::URL> getLogFolder();

  // ---- The log files. Locations are computed afresh on each call.

  platform::URL pathOfCurrentLogFile();
  platform::URL pathOfPreviousLogFile();
  // The whole current log file after synchronizing the open one, or none when it cannot be read.
  std::optional<std::string> dataOfCurrentLogFile();
  // The whole previous log file, or none.
  std::optional<std::string> dataOfPreviousLogFile();

  // Synchronizes the log file, which stays open.
  void flush() override;
  // Synchronizes and closes the log file; later records write no file lines. A second call does
  // nothing.
  void shutdown();
  // Elapsed times on the screen lines count from now.
  void resetStartTime();
  // The application is about to terminate: synchronizes the log file.
  void applicationWillTerminate();

  // ---- Records.

  // The format form: `format` expanded printf-style with the arguments. `function` is not used.
  // It has a name of its own because as an overload of log() any call with an argument after the
  // format would be ambiguous: every argument also converts to the message form's std::any.
  [[gnu::noinline]] void logFormat(ZkLogLevel level, std::string_view file,
                                   std::string_view function, int line,
                                   const std::optional<std::string>& context, const char* format,
                                   ...) __attribute__((format(printf, 7, 8)));
  [[gnu::noinline]] void logFormatV(ZkLogLevel level, std::string_view file,
                                    std::string_view function, int line,
                                    const std::optional<std::string>& context, const char* format,
                                    va_list arguments) __attribute__((format(printf, 7, 0)));

  // The message form, which is also the handler's record operation. `function` and `userInfo`
  // are not used.
  [[gnu::noinline]] void log(ZkLogLevel level, std::string_view file, std::string_view function,
                             int line, const std::optional<std::string>& context,
                             std::string_view message, const std::any& userInfo) override;
  // The file line is built in `message` itself when neither masking nor escaping changes it.
  [[gnu::noinline]] void logTaking(ZkLogLevel level, std::string_view file,
                                   std::string_view function, int line,
                                   const std::optional<std::string>& context, std::string&& message,
                                   const std::any& userInfo) override;

 private:
  void setup(platform::UserDefaults& defaults);
  void openLogFile();
  void closeLogFile();
  platform::URL pathOfLogFile(std::string_view suffix);
  [[gnu::noinline]] void writeRecord(ZkLogLevel level, std::string_view file, int line,
                                     const std::optional<std::string>& context,
                                     std::string_view message, const std::any& userInfo,
                                     const void* caller, std::string* owned = nullptr);
  // Queues a file line. Unless `wait`, returns at once when another thread is writing lines: that
  // thread writes this one too, with the lines queued beside it, in one append. With `wait`,
  // returns once the line is in the file. `heap`, when the line is its whole text, is taken into
  // an empty queue rather than copied: a line of megabytes (a large post's manifest) is then
  // held once, not twice.
  void queueFileLine(std::string_view line, std::string& heap, bool wait);
  // Writes every queued line, in the order they were queued, until none is left. The caller
  // holds writerLock_.
  void writeQueuedLines() REQUIRES(writerLock_);
  // Writes the queued lines, and the lines queued meanwhile, then lets go of writerLock_, which
  // the caller holds; when lines are queued after that, takes it again unless another thread has.
  void writeQueuedLinesThenRelease() RELEASE(writerLock_);

  platform::Env& env_;
  // Read by records on every thread while a setter may run.
  std::atomic<bool> debug_{false};
  std::atomic<ZkLogLevel> level_{ZkLogLevel_info};
  // Seconds on env_.now(); 0 means no elapsed time is shown.
  std::atomic<double> startTime_{0.0};
  // Screen lines go to env_.writeToStandardError(), which is never closed.

  // The current log file. Set during set-up and kept until the end of life, so that a record
  // never holds a handle that goes away under it; closing it clears logFileOpen_ and closes the
  // file, whose appends then fail, which a WritableFile allows from any thread.
  std::unique_ptr<platform::WritableFile> currentLogFileHandle_;
  std::atomic<bool> logFileOpen_{false};
  // Whether a line reached the file after the last sync began, so that the exit hook can leave
  // out a sync that would push nothing.
  std::atomic<bool> appendedSinceSync_{false};
  // One screen line at a time. A screen line with its stack excerpt is larger than a pipe or a
  // terminal takes in one piece, so without it one could mix with another.
  platform::SpinningMutex lineLock_;
  // File lines go through a queue: the thread that holds writerLock_ writes everything queued in
  // one append, and a thread that finds it held leaves its line to that thread and goes on. With
  // many threads logging at once that is one write for many lines instead of one each, and no
  // thread waits for another's write. Each append keeps its lines whole, and the queue keeps them
  // in order. flush() and the close take writerLock_ and write what is queued before they sync,
  // so no line queued before them is lost.
  platform::Mutex writerLock_;
  platform::SpinningMutex queueLock_ ACQUIRED_AFTER(writerLock_);
  std::string queuedLines_ GUARDED_BY(queueLock_);
  std::optional<platform::URL> currentLogFilePath_;
};

}  // namespace tessary::log
