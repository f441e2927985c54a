#include "platform/Dispatch.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace tessary::platform {

void MainQueue::async(Block block) {
  {
    MutexLock lock(mutex_);
    pending_.push_back(std::move(block));
  }
  wake_.signal();
}

bool MainQueue::runOne(std::chrono::steady_clock::time_point deadline) {
  while (next_ == pending_.size() && !stopRequested_) {
    if (!wake_.waitUntil(mutex_, deadline) && std::chrono::steady_clock::now() >= deadline)
      return false;
  }
  if (next_ == pending_.size())
    return false;
  Block block = std::move(pending_[next_++]);
  if (next_ == pending_.size()) {
    pending_.clear();
    next_ = 0;
  }
  MutexUnlock whileItRuns(mutex_);
  block();
  return true;
}

void MainQueue::run() {
  MutexLock lock(mutex_);
  while (!stopRequested_) {
    runOne(std::chrono::steady_clock::time_point::max());
  }
  stopRequested_ = false;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done())
      return true;
    MutexLock lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return false;
    }
    // Wake up now and then: `done` may depend on work that never comes through this queue.
    const auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    if (!runOne(slice) && std::chrono::steady_clock::now() >= deadline)
      break;
  }
  return done();
}

void MainQueue::stop() {
  {
    MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  wake_.signalAll();
}

MainQueue& mainQueue() {
  // Never destroyed: blocks may still be submitted while static objects are torn down.
  static MainQueue* queue = new MainQueue;
  return *queue;
}

namespace {

// A pool of workers sharing one FIFO, at most `maxWorkers` of them (see globalQueue()). A worker is
// started only for a backlog: when more blocks wait than there are workers about to take them,
// the idle ones, the ones being started, and the busy ones that queued a block during the block
// they run. Such a worker is
// nearly done (a load's completion requests the next load, or leaves its group, as its last
// action) and takes a block again in a moment: a post of one file runs its load, its copy, the
// group's notification and the launch on one worker, rather than starting a second thread for the
// notification while the first finishes the copy. Blocks queued by any other thread get a worker
// each, up to the cap, as they always did. A batch starts at most one worker on the submitting
// thread; each worker that takes a block and still finds a backlog starts the next, so that the
// pool widens on its own threads while the submitter goes on (a thread costs tens of
// microseconds to start).
class ThreadPool final : public DispatchQueue {
 public:
  explicit ThreadPool(unsigned maxWorkers) : maxWorkers_(maxWorkers) {}

  void async(Block block) override {
    if (DispatchBatch* batch = DispatchBatch::current()) {
      batch->add(std::move(block));
      return;
    }
    bool start = false;
    {
      MutexLock lock(mutex_);
      blocks_.push_back(std::move(block));
      pledge();
      start = backlog();
    }
    wake_.signal();
    if (start)
      startWorker();
  }

  void asyncBatch(std::vector<Block> blocks) override {
    if (blocks.empty())
      return;
    std::size_t wake = 0;
    bool wakeAll = false;
    bool start = false;
    {
      MutexLock lock(mutex_);
      for (Block& block : blocks)
        blocks_.push_back(std::move(block));
      // Each idle worker takes one block; the blocks beyond them get new workers, up to the cap.
      // Waking more than that would only have workers find the queue empty again.
      wake = std::min(idle_, blocks.size());
      wakeAll = wake == idle_;
      pledge();
      start = backlog();
    }
    if (wakeAll) {
      wake_.signalAll();
    } else {
      for (std::size_t i = 0; i < wake; ++i)
        wake_.signal();
    }
    if (start)
      startWorker();
  }

  // One worker, started now, when there is none yet.
  void prepare() {
    bool start = false;
    {
      MutexLock lock(mutex_);
      if (workers_ == 0 && maxWorkers_ > 0) {
        ++workers_;
        ++starting_;
        start = true;
      }
    }
    if (start)
      startWorker();
  }

 private:
  // A worker of this pool that queues a block counts as about to take one, once per block it runs.
  void pledge() REQUIRES(mutex_) {
    if (worker == this && !pledged) {
      pledged = true;
      ++pledged_;
    }
  }

  // Whether the waiting blocks need one more worker; counts it as started when they do.
  bool backlog() REQUIRES(mutex_) {
    if (blocks_.size() <= idle_ + starting_ + pledged_ || workers_ >= maxWorkers_)
      return false;
    ++workers_;
    ++starting_;
    return true;
  }

  void startWorker() {
    if (!startThread()) {
      // The workers already there will run the block, just later.
      MutexLock lock(mutex_);
      --starting_;
      if (--workers_ == 0) {
        // Without a single worker the block would never run. This is the system running out of
        // memory or threads, not a fault of the program: say so and end with a plain failure.
        std::fprintf(stderr, "%s: cannot start a thread: out of memory or of threads\n",
                     program_invocation_short_name);
        std::_Exit(EXIT_FAILURE);
      }
    }
  }

  // A worker's stack. The most a worker's stack held (the pages it touched, its thread's own
  // data included) was 20 KiB in a post of 10,000 files with the log at every level and its
  // lines on standard error, the copies and the launch; the document portal's D-Bus calls are
  // GIO's synchronous ones, which run a main loop of a few frames. The default of 8 MiB costs
  // address space and page tables for nothing; 512 KiB leaves twenty times that room, and a
  // block that ever needs more meets the guard page and ends the process at once.
  static constexpr std::size_t kStackSize = std::size_t{512} * 1024;

  bool startThread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
      return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kStackSize);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* pool) noexcept -> void* {
          pthread_setname_np(pthread_self(), "tessary-worker");
          worker = static_cast<ThreadPool*>(pool);
          static_cast<ThreadPool*>(pool)->work();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    return error == 0;
  }

  [[noreturn]] void work() {
    for (bool arriving = true;; arriving = false) {
      Block block = next(arriving);
      block();
      // What the block holds may queue blocks of its own as it goes: let it go before locking.
      block = nullptr;
    }
  }

  // The next block; `arriving` on a worker's first call, when it stops counting as starting.
  Block next(bool arriving) EXCLUDES(mutex_) {
    bool start = false;
    Block block;
    {
      MutexLock lock(mutex_);
      if (arriving)
        --starting_;
      if (std::exchange(pledged, false))
        --pledged_;
      ++idle_;
      while (blocks_.empty())
        wake_.wait(mutex_);
      --idle_;
      block = std::move(blocks_.front());
      blocks_.pop_front();
      start = backlog();
    }
    if (start)
      startWorker();
    return block;
  }

  const unsigned maxWorkers_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<Block> blocks_ GUARDED_BY(mutex_);
  unsigned workers_ GUARDED_BY(mutex_) = 0;      // started, or being started
  std::size_t idle_ GUARDED_BY(mutex_) = 0;      // waiting for a block
  std::size_t starting_ GUARDED_BY(mutex_) = 0;  // started, not yet asking for a block
  std::size_t pledged_ GUARDED_BY(mutex_) = 0;   // busy, having queued a block during this one
  // The calling thread's pool when it is a worker, and whether it has queued a block during the
  // one it runs (counted in pledged_). Only that thread touches them, under mutex_.
  static thread_local ThreadPool* worker;
  static thread_local bool pledged;
};

thread_local ThreadPool* ThreadPool::worker = nullptr;
thread_local bool ThreadPool::pledged = false;

}  // namespace

namespace {

ThreadPool& globalPool() {
  // Never destroyed: its detached workers live until the process ends. At most eight workers
  // whatever the number of cores: this process's blocks are loads, copies and launches, bound by
  // the disk and the kernel's locks rather than by the processor. A post paces its own copies
  // into one folder below that (see the post's copy width).
  static ThreadPool* pool = new ThreadPool(8);
  return *pool;
}

}  // namespace

DispatchQueue& globalQueue() {
  return globalPool();
}

void prepareGlobalQueue() {
  globalPool().prepare();
}

namespace {
thread_local DispatchBatch* currentBatch = nullptr;
}  // namespace

DispatchBatch::DispatchBatch() : outer_(currentBatch) {
  currentBatch = this;
}

DispatchBatch::~DispatchBatch() {
  currentBatch = outer_;
  handOver();
}

DispatchBatch* DispatchBatch::current() {
  return currentBatch;
}

void DispatchBatch::add(Block block) {
  blocks_.push_back(std::move(block));
  if (blocks_.size() >= kGroupSize)
    handOver();
}

void DispatchBatch::handOver() {
  if (blocks_.empty())
    return;
  std::vector<Block> group = std::exchange(blocks_, {});
  // Straight to the pool: while this scope is current, globalQueue().async() would collect them.
  globalQueue().asyncBatch(std::move(group));
}

bool isMainThread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void DispatchGroup::enter() {
  MutexLock lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<Notification> due;
  {
    MutexLock lock(mutex_);
    if (count_ == 0) {
      std::fputs("DispatchGroup: leave() without a matching enter()\n", stderr);
      std::abort();
    }
    if (--count_ == 0)
      due.swap(notifications_);
  }
  for (auto& notification : due)
    notification.queue->async(std::move(notification.block));
}

void DispatchGroup::notify(DispatchQueue& queue, Block block) {
  {
    MutexLock lock(mutex_);
    if (count_ != 0) {
      notifications_.push_back({&queue, std::move(block)});
      return;
    }
  }
  queue.async(std::move(block));
}

}  // namespace tessary::platform
