#include <algorithm>
#include <cerrno>

#include "platform/Env.h"
#include "platform/Mutex.h"

namespace tessary::platform {

struct CopyReportingEnv::Gate {
  enum class State { open, closed, finished };

  Mutex mutex;
  CondVar copiesEnded;
  State state GUARDED_BY(mutex) = State::open;
  int copiesUnderWay GUARDED_BY(mutex) = 0;
  std::optional<Path> directory GUARDED_BY(mutex);
  // The gate as the progress hook sees it at every piece, without the lock.
  std::atomic<bool> closed{false};
};

namespace {

// What the progress hook throws to end a copy at the piece it reports.
struct CopyStopped {};

// Forwards the bytes of one copy, until the gate closes.
class GatedProgress final : public CopyProgress {
 public:
  GatedProgress(CopyProgress& forward, const std::atomic<bool>& closed)
      : forward_(forward), closed_(closed) {}
  void copied(std::uint64_t bytes) override {
    if (closed_.load(std::memory_order_acquire))
      throw CopyStopped{};
    forward_.copied(bytes);
  }

 private:
  CopyProgress& forward_;
  const std::atomic<bool>& closed_;
};

std::string quoted(const Path& path) {
  std::string text(1, '"');
  text += path.native();
  text += '"';
  return text;
}

Error copyStopped(const Path& from, const Path& to) {
  return Error::posix(ECANCELED, "cannot copy " + quoted(from) + " to " + quoted(to));
}

// Whether `path` lies below `folder`, by their components as written.
bool isBelow(const Path& path, const Path& folder) {
  const auto [inFolder, inPath] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return inFolder == folder.end() && inPath != path.end();
}

}  // namespace

CopyReportingEnv::CopyReportingEnv(Env& target, CopyProgress& progress)
    : EnvWrapper(target), progress_(progress), gate_(std::make_unique<Gate>()) {}

CopyReportingEnv::~CopyReportingEnv() = default;

std::optional<Error> CopyReportingEnv::copyFile(const Path& from, const Path& to) {
  {
    MutexLock lock(gate_->mutex);
    if (gate_->state == Gate::State::closed)
      return copyStopped(from, to);
    ++gate_->copiesUnderWay;
  }
  // However the copy ends, it is no longer under way.
  struct Leave {
    Gate& gate;
    ~Leave() {
      MutexLock lock(gate.mutex);
      if (--gate.copiesUnderWay == 0)
        gate.copiesEnded.signalAll();
    }
  } leave{*gate_};
  try {
    GatedProgress gated(progress_, gate_->closed);
    const CopyProgressScope scope(&gated);
    return EnvWrapper::copyFile(from, to);
  } catch (const CopyStopped&) {
    // The part this copy wrote goes while the copy still counts as under way, so that once
    // waitForCopies() has seen every copy end, nothing but the stopping post removes files.
    (void)EnvWrapper::removeItem(to);
    return copyStopped(from, to);
  }
}

Expected<Path> CopyReportingEnv::makeItemReplacementDirectory() {
  {
    MutexLock lock(gate_->mutex);
    if (gate_->state == Gate::State::closed)
      return Error::posix(ECANCELED, "cannot create a temporary directory");
  }
  Expected<Path> made = EnvWrapper::makeItemReplacementDirectory();
  if (made) {
    MutexLock lock(gate_->mutex);
    if (!gate_->directory)
      gate_->directory = *made;
  }
  return made;
}

std::optional<Error> CopyReportingEnv::writeFile(const Path& path, std::string_view bytes) {
  {
    MutexLock lock(gate_->mutex);
    if (gate_->state == Gate::State::closed)
      return Error::posix(ECANCELED, "cannot write " + quoted(path));
    if (gate_->directory && isBelow(path, *gate_->directory))
      gate_->state = Gate::State::finished;
  }
  return EnvWrapper::writeFile(path, bytes);
}

bool CopyReportingEnv::stop() {
  MutexLock lock(gate_->mutex);
  if (gate_->state == Gate::State::finished)
    return false;
  gate_->state = Gate::State::closed;
  gate_->closed.store(true, std::memory_order_release);
  return true;
}

bool CopyReportingEnv::waitForCopies(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(gate_->mutex);
  while (gate_->copiesUnderWay > 0) {
    if (!gate_->copiesEnded.waitUntil(gate_->mutex, deadline))
      return gate_->copiesUnderWay == 0;
  }
  return true;
}

std::optional<Path> CopyReportingEnv::madeDirectory() const {
  MutexLock lock(gate_->mutex);
  return gate_->directory;
}

}  // namespace tessary::platform
