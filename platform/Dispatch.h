#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Mutex.h"

namespace tessary::platform {

using Block = std::function<void()>;

// Somewhere to run blocks later. Every queue's async() and asyncBatch() may be called from any
// thread; they return at once and never run a block on the calling thread before returning.
//
// A block reports its failures itself and does not throw. One that does is a programming error:
// on the global queue the exception ends the process (std::terminate, which prints it); on the
// main queue it leaves run() or runUntil() to their caller, with the queue still usable.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(Block block) = 0;
  // The blocks as if each were submitted with async(), in their order. The global queue takes
  // them under one lock and wakes as many of its workers as there are blocks for, at most: the
  // way to hand over thousands of blocks at once.
  virtual void asyncBatch(std::vector<Block> blocks) {
    for (Block& block : blocks)
      async(std::move(block));
  }
};

// The serial queue drained by the process's first thread. Blocks run one at a time, in the order
// they were submitted.
class MainQueue final : public DispatchQueue {
 public:
  // Any thread.
  void async(Block block) override;

  // Runs blocks on the calling thread, which must be the main thread, until stop() is called.
  // A stop() that comes before run() makes the next run() return as soon as the queue is idle.
  void run();

  // Runs blocks until `done` answers true (checked after every block, and every few milliseconds
  // while the queue is idle) or `timeout` has passed.
  // Returns whether `done` answered true. For tests and for hosts that wait for one event.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Any thread: makes run() return after the block in progress.
  void stop();

 private:
  // Runs the next block, with the lock let go while it runs, or waits for one until `deadline`.
  // Returns whether a block ran.
  bool runOne(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);

  Mutex mutex_;
  CondVar wake_;
  std::vector<Block> pending_ GUARDED_BY(mutex_);
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  bool stopRequested_ GUARDED_BY(mutex_) = false;
};

// The process's main queue.
MainQueue& mainQueue();

// The process's concurrent queue of default priority: a pool of worker threads. Blocks may run in
// parallel and in any order. A block must not wait for another block of this queue.
DispatchQueue& globalQueue();

// Starts the global queue's first worker now, unless it has one: for a caller that is about to
// submit blocks and has other work to do first, so that the thread's start (tens of
// microseconds, and its memory arena's set-up) runs alongside that work rather than after the
// first block is submitted. Any thread; returns at once.
void prepareGlobalQueue();

// While it lives, the blocks the calling thread submits to globalQueue() with async() are held
// back and handed over with asyncBatch(): in groups of kGroupSize as they gather, the rest when
// it ends. For code that submits a block per item of a long list through layers that each call
// async() (the loads of a post's files), so that the list costs a lock and a wake-up per group
// instead of per block. Nothing submitted inside the scope may be waited for inside it. Scopes
// nest; the innermost one collects. Only for the thread that made it, and it must end there.
class DispatchBatch {
 public:
  static constexpr std::size_t kGroupSize = 64;

  DispatchBatch();
  DispatchBatch(const DispatchBatch&) = delete;
  DispatchBatch& operator=(const DispatchBatch&) = delete;
  ~DispatchBatch();

  // The innermost scope of the calling thread, or null. For the global queue.
  static DispatchBatch* current();
  // Holds `block`; hands the group over once it is full.
  void add(Block block);

 private:
  void handOver();

  DispatchBatch* outer_;
  std::vector<Block> blocks_;
};

// Whether the calling thread is the one that started the process.
bool isMainThread();

// Counts outstanding work. enter() adds one, leave() takes one away; a notification set up with
// notify() is submitted to its queue once, when the count comes back to zero, or at once when it
// already is zero. All methods may be called from any thread.
class DispatchGroup {
 public:
  DispatchGroup() = default;
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // A leave() without a matching enter() is a programming error: it aborts the process.
  void leave();
  void notify(DispatchQueue& queue, Block block);

 private:
  struct Notification {
    DispatchQueue* queue;
    Block block;
  };
  Mutex mutex_;
  long count_ GUARDED_BY(mutex_) = 0;
  std::vector<Notification> notifications_ GUARDED_BY(mutex_);
};

}  // namespace tessary::platform
