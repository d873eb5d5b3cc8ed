// The transfer threads of a ParallelPageSource: each takes the next queued
// entry, fetches it with a PageFetcher of its own, reads the links of a page
// the plan follows, and hands the entry back under the source's mutex.
// Ending them: the transfers' own interrupt flag, the waiting sides woken,
// the connections in progress cut.

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/parallel_page_source.h"
#include "engine/parallel_waits.h"

namespace tovarin {

using parallel_detail::briefly_wait_for_change;
using parallel_detail::Clock;
using parallel_detail::kWaitSlice;

void ParallelPageSource::run_transfers(int count) {
  while (static_cast<int>(transfers_.size()) < count) {
    transfers_.emplace_back([this] {
      try {
        transfer_loop();
      } catch (...) {
        // Its fetcher could not be made: nothing of it is registered.
        MutexLock lock(mutex_);
        fail(std::current_exception());
      }
    });
  }
}

void ParallelPageSource::fail(std::exception_ptr failure) {
  if (!failure_) failure_ = std::move(failure);
  cancel_transfers();
}

void ParallelPageSource::cancel_transfers() {
  cancel_.store(true);
  arrived_.notify_all();
  queued_cv_.notify_all();
  for (PageFetcher* fetcher : fetchers_) fetcher->cut_connection();
}

void ParallelPageSource::pass_on_interrupt() {
  if (interrupt_ != nullptr && interrupt_->load() && !cancel_.load()) cancel_transfers();
}

bool ParallelPageSource::nothing_to_transfer() const {
  return !ending_ && !cancelled() && (next_transfer_ == entries_.size() || held_ >= held_bound_);
}

void ParallelPageSource::transfer_loop() {
  PageFetcher fetcher(options_, &cancel_, share_);
  // However the loop ends (an exception included), the fetcher leaves the
  // list before it goes, so that no cut reaches it afterwards.
  struct Registration {
    ParallelPageSource* source;
    PageFetcher* fetcher;
    ~Registration() {
      MutexLock lock(source->mutex_);
      std::erase(source->fetchers_, fetcher);
    }
  };
  const Registration registration{this, &fetcher};
  MutexLock lock(mutex_);
  fetchers_.push_back(&fetcher);
  // Set before the crawl's transfers start, and the same until they end.
  const Text attribute = attribute_;
  for (;;) {
    if (nothing_to_transfer() && one_at_a_time()) {
      // The crawl asks for its next page within microseconds on a fast
      // server: look for it briefly before sleeping.
      const std::size_t seen = queued_.load(std::memory_order_acquire);
      lock.unlock();
      briefly_wait_for_change(queued_, seen);
      lock.lock();
    }
    while (nothing_to_transfer()) {
      // The connection this transfer keeps must not hold a server another
      // transfer waits for.
      const auto recheck = fetcher.release_if_blocking();
      queued_cv_.wait_for(mutex_, std::min<Clock::duration>(kWaitSlice, recheck));
    }
    if (ending_ || cancelled()) break;

    const std::size_t index = next_transfer_++;
    Entry& entry = entries_[index];  // stays in place while the deque grows
    entry.state = Entry::State::fetching;
    const Text address = entry.address;
    lock.unlock();

    PageResult result;
    std::exception_ptr failure;
    try {
      result = fetcher.fetch(address);
    } catch (...) {
      failure = std::current_exception();
    }
    Bytes& body = result.body;
    const double seconds = result.details.seconds;
    const std::string_view text = page_text_of(body);
    lock.lock();
    // The plan may have decided to follow this page while it was fetched.
    if (entry.follow && !failure) {
      lock.unlock();
      LinkValues links;
      try {
        links = link_values(text, attribute);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      entry.links = std::move(links);
      entry.links_read = true;
    }
    if (failure) fail(std::move(failure));
    entry.text_size = text.size();
    held_ += body.size();
    peak_held_ = std::max(peak_held_, held_);
    entry.body = std::move(body);
    entry.details = std::move(result.details);
    entry.state = Entry::State::arrived;
    arrivals_.fetch_add(1, std::memory_order_release);
    arrived_.notify_all();
    if (!entry.body.empty()) time_fetch(fetcher.last_fetch_reused(), seconds);
  }
}

}  // namespace tovarin
