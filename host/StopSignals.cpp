#include "host/StopSignals.h"

#include <libintl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "desktop/Placeholders.h"
#include "host/Attachments.h"

namespace tessary::host {
namespace {

// The first stop signal caught. A lock-free atomic is all a handler may touch.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int signal) {
  int none = 0;
  caughtSignal.compare_exchange_strong(none, signal);
}

std::string told(const char* text) {
  return ::dgettext("tessary-share", text);
}

// The signal's name as a shell shows it, "SIGTERM".
std::string signalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : std::to_string(signal);
}

// A folder that removal may take as a whole: one that was made, by an absolute path, and not the
// root.
bool removable(const platform::Path& folder) {
  return folder.is_absolute() && folder.has_relative_path();
}

}  // namespace

StopSignals::StopSignals() {
  caughtSignal.store(0);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals)
    sigaddset(&action.sa_mask, signal);
  // Interrupted system calls go on: a copy or a wait is not to fail because a signal came.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // A signal ignored when the program started stays ignored (nohup, a shell's background job):
    // whoever started us chose so.
    if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN)
      continue;
    installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (installed_[i])
      ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

int StopSignals::caught() const {
  return caughtSignal.load();
}

StoppedPost removeUnfinishedPackage(platform::CopyReportingEnv& postEnv,
                                    std::chrono::milliseconds patience) {
  StoppedPost stopped;
  stopped.copiesStopped = postEnv.waitForCopies(std::chrono::steady_clock::now() + patience);
  stopped.folder = postEnv.madeDirectory();
  if (!stopped.folder || !removable(*stopped.folder))
    return stopped;
  stopped.removalError = postEnv.removeItem(*stopped.folder);
  // A copy that outlived the patience may have taken its own file away under the removal: what
  // counts is whether the folder is gone.
  if (stopped.removalError &&
      postEnv.fileType(*stopped.folder, false) == platform::Env::FileType::none)
    stopped.removalError.reset();
  return stopped;
}

std::string stoppedPostLine(int signal, const StoppedPost& stopped) {
  std::string line =
      stopped.removalError
          ? desktop::substitute(
                desktop::substitute(told("stopped by {signal}: nothing was handed over, but the "
                                         "unfinished package was not removed: {error}"),
                                    "{signal}", signalName(signal)),
                "{error}", stopped.removalError->localizedDescription())
          : desktop::substitute(told("stopped by {signal}: nothing was handed over"), "{signal}",
                                signalName(signal));
  return "tessary-share: " + printable(line) + "\n";
}

void endAsKilledBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only a signal whose default is not to end the process gets here.
  ::_exit(128 + signal);
}

}  // namespace tessary::host
