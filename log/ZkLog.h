#pragma once

// The file-and-screen log facility: one shared object per process receives every record through
// the hub, writes a plain, redacted, time-stamped line to the current log file and, in debug mode,
// a decorated line to standard error.
//
// Log files live in one folder per process:
//   application     $XDG_STATE_HOME/Logs/<name>/            (the user's Library, then "Logs")
//   app extension   $XDG_DATA_HOME/<group identifier>/<name>/Logs/
// where <name> is the program's name up to its first space. Each object set up rotates the files
// there: <bundle id with "_" for ".">.log becomes ...-prev.log and a fresh .log is opened.

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/ZkLogger.h"
#include "platform/Env.h"
#include "platform/URL.h"
#include "platform/UserDefaults.h"

namespace zk {

// ISO 8601 date and time in UTC to the second, with the zone letter Z: 2025-03-01T09:15:42Z.
// Stateless; any thread.
class ZkTimestampFormatter {
 public:
  std::string stringFromDate(std::chrono::system_clock::time_point date) const;
  // Appends the same text to `out`, for callers that build a line in one buffer.
  void appendDate(std::chrono::system_clock::time_point date, std::string& out) const;
};

// Every method may be called from any thread, and records may arrive on several threads at once:
// the bytes of one line reach each destination in one write request and never mix with another
// line's. File errors are absorbed: a line that cannot be written is lost for that destination
// and nothing else happens.
//
// An object registers for kApplicationWillTerminateNotification (and for the exit of the
// process through exit()) while it lives, and synchronizes its log file when either comes.
class ZkLog : public ZkLogHandler {
 public:
  // The application group whose container holds the logs of app extensions.
  static constexpr std::string_view appGroupIdentifier = "Q4TZ7WD2KX.marlowen";

  // Stack lines that contain any of these names are left out of the excerpt shown with errors
  // and warnings: they are the system's frames, not ours, and a reader never needs them.
  static constexpr std::array<std::string_view, 14> ignoredStackImages = {
      "AppKit",   "Foundation",  "CoreFoundation", "libobjc",   "HIToolbox",
      "dyld",     "libdispatch", "libc.so",        "libstdc++", "libgcc_s",
      "ld-linux", "libglib-2.0", "libgobject-2.0", "libgio-2.0"};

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

  // The folder set or resolved so far, if any.
  static std::optional<platform::URL> logFolderPath();
  // Uses `folder` from now on, creating it; warns on standard output when a folder was set before.
  static void setLogFolderPath(const platform::URL& folder,
                               platform::Env& env = platform::Env::Default());
  // Forgets the folder, so that the next getLogFolder() resolves it again.
  static void clearLogFolderPath();
  // The folder set before, or the one for this kind of process; none when there is none. Prints
  // "Using log folder path <URL>" on standard output whenever it answers a folder, except when it
  // has just resolved an extension's folder. Never creates the folder.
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

  // Six characters: "E|*** ", "W|**  ", "U|**  ", "U|*   ", "I|*   ", "T|    ", "D|    ", and
  // "?|    " for any other value.
  static std::string_view plainLevelPrefix(ZkLogLevel level);
  // A pictograph, a space and the plain prefix.
  static std::string_view decoratedLevelPrefix(ZkLogLevel level);
  // "[context]", else "[folder of the source file]", else "[*]".
  static std::string contextLabel(const std::optional<std::string>& context, std::string_view file);
  // Empty when the code at `caller` (the return address of a log entry point) lies in the main
  // program or in no known object, else "@" + the name of the object that holds it + " ".
  std::string callerOrigin(const void* caller);
  // "◽️" on the main thread, "🚀" on any other.
  static std::string_view threadMark();
  // The formatter of the file lines' time stamps, shared by all objects.
  static const ZkTimestampFormatter& timestampFormatter();

 private:
  void setup(platform::UserDefaults& defaults);
  void openLogFile();
  void closeLogFile();
  platform::URL pathOfLogFile(std::string_view suffix);
  static bool isAppExtension();
  static std::optional<platform::URL> appGroupLogFolder(platform::Env& env);
  [[gnu::noinline]] void writeRecord(ZkLogLevel level, std::string_view file, int line,
                                     const std::optional<std::string>& context,
                                     std::string_view message, const std::any& userInfo,
                                     const void* caller);

  // Lets one line at a time through to the log file or the screen, spinning briefly before it
  // sleeps. The file takes one append at a time anyway; a thread that arrives while another one
  // writes is better off spinning for the microsecond that takes than queueing to sleep in the
  // write path. A screen line (with its stack excerpt, a few kilobytes) is larger than what a
  // pipe or a terminal takes in one piece, so without the gate it could mix with another.
  class LineGate {
   public:
    void enter();
    void leave();

   private:
    std::atomic<int> state_{0};  // 0 open, 1 taken, 2 taken with sleepers
  };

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
  LineGate lineGate_;
  std::optional<platform::URL> currentLogFilePath_;
};

}  // namespace zk
