#pragma once
// The waits both sides of a ParallelPageSource make: the crawl's thread for
// a body, a transfer for work. Internal to the engine's parallel_*.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace tovarin::parallel_detail {

using Clock = std::chrono::steady_clock;

// How long a wait lasts before it looks at the interrupt flag again.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

// A fetch on loopback takes tens of microseconds, about what waking a
// sleeping thread costs. So while the crawl goes one page at a time, each
// side first waits this long giving way to other threads, and only then
// sleeps until it is woken.
inline constexpr std::chrono::microseconds kBriefWait{200};

// Gives way to other threads until `counter` differs from `seen` or
// kBriefWait has passed.
inline void briefly_wait_for_change(const std::atomic<std::size_t>& counter, std::size_t seen) {
  const auto until = Clock::now() + kBriefWait;
  while (counter.load(std::memory_order_acquire) == seen && Clock::now() < until) std::this_thread::yield();
}

}  // namespace tovarin::parallel_detail
