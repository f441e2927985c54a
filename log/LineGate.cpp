#include "log/LineGate.h"

namespace tessary::log {
namespace {

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

void LineGate::enter() {
  int expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
    return;
  // About one write of a line (a few microseconds) and no more: with many writers a longer spin
  // only burns the time slices the holder and the copies need, for no more lines written.
  constexpr int kSpins = 256;
  for (int spin = 0; spin < kSpins; ++spin) {
    spinPause();
    expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return;
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    state_.wait(2, std::memory_order_relaxed);
}

void LineGate::leave() {
  if (state_.exchange(0, std::memory_order_release) == 2)
    state_.notify_one();
}

}  // namespace tessary::log
