#include "engine/parallel_page_source.h"

#include <algorithm>
#include <utility>

#include "engine/fetch_limits.h"
#include "engine/fetch_messages.h"
#include "engine/parallel_waits.h"

namespace tovarin {

using parallel_detail::briefly_wait_for_change;
using parallel_detail::Clock;
using parallel_detail::kWaitSlice;

namespace {

// The result of a fetch the crawl's stop or end cut off before it brought
// anything.
PageResult cut_short_result() {
  PageResult result;
  result.details.error = FetchError::cut_short;
  result.details.message = fetch_messages::kStopped;
  return result;
}

}  // namespace

ParallelPageSource::ParallelPageSource(ParallelOptions options)
    : max_transfers_(std::clamp(options.transfers.near, 1, kMaxTransfers)),
      far_transfers_(std::clamp(options.transfers.far, max_transfers_, kMaxTransfers)),
      options_(std::move(options.fetch)),
      share_(std::make_shared<ClientShare>(options_.ca_file)),
      interrupt_(options.interrupt),
      held_bound_(std::max<std::size_t>(options.held_bytes, 1)),
      hook_(std::move(options.hook)),
      hook_interval_(std::max(options.hook_interval, std::chrono::milliseconds(1))) {
  // A transfer waiting for work looks at once whether its kept connection
  // holds a server another transfer now waits for.
  share_->servers().set_waiting_hook([this] { queued_cv_.notify_all(); });
}

ParallelPageSource::ParallelPageSource(int transfers, FetchOptions fetch, const std::atomic<bool>* interrupt)
    : ParallelPageSource(ParallelOptions{
          .transfers = transfer_counts(transfers), .fetch = std::move(fetch), .interrupt = interrupt}) {}

ParallelPageSource::~ParallelPageSource() { end_crawl(); }

void ParallelPageSource::begin_crawl(const CrawlWalk& walk) {
  end_crawl();
  MutexLock lock(mutex_);
  engine_walk_ = &walk;
  attribute_ = walk.attribute();
  peak_held_ = 0;
  share_->connections().restart();
  unplanned_ = 0;
  planned_ahead_ = false;
  far_.restart();
  settled_ = 0;
  mode_ = Mode::one_by_one;
  cancel_.store(false);
  pass_on_interrupt();
  if (plan_at_once_) start_planning(std::nullopt);
  run_transfers(mode_ == Mode::planned ? transfers_now() : 1);
}

void ParallelPageSource::end_crawl() {
  std::vector<std::thread> transfers;
  {
    MutexLock lock(mutex_);
    ending_ = true;
    cancel_transfers();
    transfers.swap(transfers_);
  }
  for (std::thread& t : transfers) t.join();

  MutexLock lock(mutex_);
  // Bodies never asked for go now; the figures stay for TEST_ readers
  // until the next crawl begins.
  entries_.clear();
  next_transfer_ = 0;
  next_visit_ = 0;
  held_ = 0;
  mode_ = Mode::idle;
  ending_ = false;
  failure_ = nullptr;
  cancel_.store(false);
  engine_walk_ = nullptr;
  plan_.reset();
  plan_waits_for_.reset();
}

bool ParallelPageSource::await_entry(std::size_t index) {
  const auto start = Clock::now();
  auto next_hook = start + hook_interval_;
  for (;;) {
    const Entry& entry = entries_[index];
    if (entry.state == Entry::State::arrived || failure_) return true;
    // Interrupted before its transfer started: the empty body.
    if (cancelled() && entry.state == Entry::State::queued) return true;

    const auto now = Clock::now();
    if (mode_ == Mode::one_by_one && engine_walk_ != nullptr && now - start >= kSlowFetch) {
      start_planning(index);
      continue;
    }
    advance_plan();

    if (one_at_a_time()) {
      // A fast fetch arrives within the brief wait: no sleep, no wake-up.
      const std::size_t seen = arrivals_.load(std::memory_order_acquire);
      call_unlocked(mutex_, [this, seen] { briefly_wait_for_change(arrivals_, seen); });
      if (entries_[index].state == Entry::State::arrived) return true;
    }
    auto until = Clock::now() + kWaitSlice;
    if (hook_) until = std::min(until, next_hook);
    if (mode_ == Mode::one_by_one && engine_walk_ != nullptr) until = std::min(until, start + kSlowFetch);
    arrived_.wait_until(mutex_, until);
    pass_on_interrupt();

    if (hook_ && Clock::now() >= next_hook) {
      // The window's event handling may throw: the lock is held again
      // either way, for the caller's MutexLock to give back.
      const bool host_stays = call_unlocked(mutex_, hook_);
      next_hook = Clock::now() + hook_interval_;
      if (!host_stays) {
        // The window has gone: every transfer ends, and the crawl is not
        // kept waiting for any of them.
        cancel_transfers();
        return false;
      }
    }
  }
}

PageResult ParallelPageSource::fetch(const Text& address) {
  MutexLock lock(mutex_);
  pass_on_interrupt();
  std::size_t index = 0;
  switch (mode_) {
    case Mode::idle:
    case Mode::one_by_one:
      index = queue_fetch(address);
      break;
    case Mode::planned:
      advance_plan();
      if (next_visit_ < entries_.size() && entries_[next_visit_].address == address) {
        index = next_visit_;
        break;
      }
      if (cancelled()) return cut_short_result();
      // The crawl asked for something else: the plan and its transfers end,
      // and the crawl goes on one page at a time.
      leave_plan();
      [[fallthrough]];
    case Mode::off_plan:
      // Fetched as every page is, on a transfer thread: the crawl's
      // interrupt cuts it and the wait hook runs while it waits.
      ++unplanned_;
      index = queue_fetch(address);
      break;
  }

  next_visit_ = index + 1;
  const bool host_stays = await_entry(index);
  if (failure_) std::rethrow_exception(failure_);
  Entry& entry = entries_[index];
  PageResult result{std::exchange(entry.body, Bytes{}), std::exchange(entry.details, FetchDetails{})};
  held_ -= result.body.size();
  // Handed without a transfer (interrupted): no transfer may take it later.
  const bool transferred = entry.state != Entry::State::queued;
  if (!transferred) next_transfer_ = std::max(next_transfer_, index + 1);
  entry.state = Entry::State::handed;
  queued_cv_.notify_one();  // room for another held body
  if (!host_stays || !transferred) return cut_short_result();
  return result;
}

std::size_t ParallelPageSource::queue_fetch(const Text& address) {
  const std::size_t index = entries_.size();
  entries_.emplace_back().address = address;
  run_transfers(1);
  queued_.fetch_add(1, std::memory_order_release);
  queued_cv_.notify_one();
  return index;
}

void ParallelPageSource::leave_plan() {
  mode_ = Mode::off_plan;
  cancel_transfers();
  std::vector<std::thread> transfers;
  transfers.swap(transfers_);
  // Cut, they end at once; the lock is theirs meanwhile.
  call_unlocked(mutex_, [&transfers] {
    for (std::thread& t : transfers) t.join();
  });
  entries_.clear();
  next_transfer_ = 0;
  next_visit_ = 0;
  held_ = 0;
  engine_walk_ = nullptr;
  plan_.reset();
  plan_waits_for_.reset();
  settled_ = 0;
  cancel_.store(false);
  pass_on_interrupt();
}

void ParallelPageSource::time_fetch(bool reused, double seconds) {
  // Only a crawl that may run more transfers on a far server asks.
  if (far_transfers_ <= max_transfers_) return;
  if (!far_.time_fetch(reused, seconds)) return;
  // A far server: more transfers from now on, at once if the crawl plans
  // ahead, else when it starts to.
  if (mode_ != Mode::planned || ending_ || cancelled()) return;
  try {
    run_transfers(far_transfers_);
  } catch (...) {
    // No thread to be had: the crawl goes on with the transfers it has.
  }
}

bool ParallelPageSource::TEST_far() const {
  MutexLock lock(mutex_);
  return far_.far();
}

bool ParallelPageSource::TEST_planned_ahead() const {
  MutexLock lock(mutex_);
  return planned_ahead_;
}

std::size_t ParallelPageSource::TEST_unplanned_fetches() const {
  MutexLock lock(mutex_);
  return unplanned_;
}

std::size_t ParallelPageSource::TEST_peak_held_bytes() const {
  MutexLock lock(mutex_);
  return peak_held_;
}

}  // namespace tovarin
