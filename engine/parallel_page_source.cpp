#include "engine/parallel_page_source.h"

#include <algorithm>
#include <utility>

#include "engine/fetch_limits.h"
#include "engine/fetch_messages.h"

namespace tovarin {
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait lasts before it looks at the interrupt flag again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A fetch on loopback takes tens of microseconds, about what waking a
// sleeping thread costs. So while the crawl goes one page at a time, each
// side first waits this long giving way to other threads, and only then
// sleeps until it is woken.
constexpr std::chrono::microseconds kBriefWait{200};

// See ParallelPageSource::fetch_interrupt().
thread_local const std::atomic<bool>* current_fetch_interrupt = nullptr;

// Publishes `flag` as the calling thread's fetch interrupt while it lives.
class FetchInterruptScope {
 public:
  explicit FetchInterruptScope(const std::atomic<bool>* flag)
      : previous_(std::exchange(current_fetch_interrupt, flag)) {}
  ~FetchInterruptScope() { current_fetch_interrupt = previous_; }
  FetchInterruptScope(const FetchInterruptScope&) = delete;
  FetchInterruptScope& operator=(const FetchInterruptScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Gives way to other threads until `counter` differs from `seen` or
// kBriefWait has passed.
void briefly_wait_for_change(const std::atomic<std::size_t>& counter, std::size_t seen) {
  const auto until = Clock::now() + kBriefWait;
  while (counter.load(std::memory_order_acquire) == seen && Clock::now() < until) std::this_thread::yield();
}

// The result of a fetch the crawl's stop or end cut off before it brought
// anything.
PageResult cut_short_result() {
  PageResult result;
  result.details.error = FetchError::cut_short;
  result.details.message = fetch_messages::kStopped;
  return result;
}

}  // namespace

ParallelPageSource::ParallelPageSource(int transfers, FetchOptions options, const std::atomic<bool>* interrupt,
                                       std::size_t held_bytes, WaitHook hook, std::chrono::milliseconds hook_interval)
    : max_transfers_(std::clamp(transfers, 1, kMaxTransfers)),
      options_(std::move(options)),
      share_(std::make_shared<ClientShare>(options_.ca_file)),
      interrupt_(interrupt),
      held_bound_(std::max<std::size_t>(held_bytes, 1)),
      hook_(std::move(hook)),
      hook_interval_(std::max(hook_interval, std::chrono::milliseconds(1))),
      far_transfers_(max_transfers_) {
  // A transfer waiting for work looks at once whether its kept connection
  // holds a server another transfer now waits for.
  share_->servers().set_waiting_hook([this] { queued_cv_.notify_all(); });
}

ParallelPageSource::~ParallelPageSource() { end_crawl(); }

void ParallelPageSource::allow_more_when_far(int far_transfers) {
  MutexLock lock(mutex_);
  far_transfers_ = std::clamp(far_transfers, max_transfers_, kMaxTransfers);
}

void ParallelPageSource::begin_crawl(const CrawlWalk& walk) {
  end_crawl();
  MutexLock lock(mutex_);
  engine_walk_ = &walk;
  attribute_ = walk.attribute();
  peak_held_ = 0;
  share_->connections().restart();
  unplanned_ = 0;
  planned_ahead_ = false;
  far_ = false;
  fresh_times_ = {};
  kept_times_ = {};
  first_fetch_timed_ = false;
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
  direct_.reset();
}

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

void ParallelPageSource::start_planning(std::optional<std::size_t> fetching) {
  // A walk that does not stand where the crawl is cannot plan it: this
  // crawl goes on one page at a time.
  if (fetching && engine_walk_->address() != entries_[*fetching].address) {
    engine_walk_ = nullptr;
    return;
  }
  plan_.emplace(*engine_walk_);
  plan_waits_for_.reset();
  settled_ = entries_.size();
  if (fetching) {
    // The engine's walk stands at the fetch step of this entry: the plan
    // settles it first, and waits for its links if it follows them.
    settled_ = *fetching;
    Entry& entry = entries_[*fetching];
    entry.follow = plan_->follows();
    if (entry.follow) plan_waits_for_ = *fetching;
  }
  mode_ = Mode::planned;
  planned_ahead_ = true;
  run_transfers(transfers_now());
  advance_plan();
}

void ParallelPageSource::advance_plan() {
  if (mode_ != Mode::planned) return;
  for (;;) {
    if (plan_waits_for_) {
      const std::size_t index = *plan_waits_for_;
      if (!settle_up_to(index)) return;
      Entry& entry = entries_[index];
      if (entry.listed) {
        if (!entry.links_read) return;  // a transfer is still reading them
        plan_->follow_links(std::exchange(entry.links, LinkValues{}));
      }
      plan_waits_for_.reset();
    }
    switch (plan_->next()) {
      case CrawlWalk::Step::finished:
        return;
      case CrawlWalk::Step::visit:
      case CrawlWalk::Step::visit_ended:
      case CrawlWalk::Step::download:
        break;
      case CrawlWalk::Step::fetch: {
        Entry& entry = entries_.emplace_back();
        entry.address = plan_->address();
        // The targets of a page fetched at the limit end at the depth test
        // and change nothing: the plan goes on without waiting for it.
        entry.follow = plan_->follows();
        if (entry.follow) plan_waits_for_ = entries_.size() - 1;
        queued_.fetch_add(1, std::memory_order_release);
        queued_cv_.notify_one();
        break;
      }
    }
  }
}

bool ParallelPageSource::settle_up_to(std::size_t index) {
  // Content keys are marked in fetch order, so every earlier page counts
  // first.
  while (settled_ <= index) {
    Entry& entry = entries_[settled_];
    if (entry.state == Entry::State::queued || entry.state == Entry::State::fetching) return false;
    entry.listed = plan_->admit_page(entry.text_size);
    ++settled_;
  }
  return true;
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

    if (mode_ == Mode::one_by_one) {
      // A fast fetch arrives within the brief wait: no sleep, no wake-up.
      const std::size_t seen = arrivals_.load(std::memory_order_acquire);
      {
        const MutexUnlock unlocked(mutex_);
        briefly_wait_for_change(arrivals_, seen);
      }
      if (entries_[index].state == Entry::State::arrived) return true;
    }
    auto until = Clock::now() + kWaitSlice;
    if (hook_) until = std::min(until, next_hook);
    if (mode_ == Mode::one_by_one && engine_walk_ != nullptr) until = std::min(until, start + kSlowFetch);
    arrived_.wait_until(mutex_, until);
    pass_on_interrupt();

    if (hook_ && Clock::now() >= next_hook) {
      bool host_stays = false;
      {
        // The window's event handling may throw: the lock is held again
        // either way, for the caller's MutexLock to give back.
        const MutexUnlock unlocked(mutex_);
        host_stays = hook_();
      }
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

const std::atomic<bool>* ParallelPageSource::fetch_interrupt() { return current_fetch_interrupt; }

bool ParallelPageSource::nothing_to_transfer() const {
  return !ending_ && !cancelled() && (next_transfer_ == entries_.size() || held_ >= held_bound_);
}

void ParallelPageSource::transfer_loop() {
  const FetchInterruptScope interrupt_scope(&cancel_);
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
    if (nothing_to_transfer() && mode_ == Mode::one_by_one) {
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

PageResult ParallelPageSource::fetch(const Text& address) {
  MutexLock lock(mutex_);
  pass_on_interrupt();
  std::size_t index = 0;
  switch (mode_) {
    case Mode::idle:
    case Mode::one_by_one: {
      // The page the crawl asks for is the next fetch.
      index = entries_.size();
      entries_.emplace_back().address = address;
      run_transfers(1);
      queued_.fetch_add(1, std::memory_order_release);
      queued_cv_.notify_one();
      break;
    }
    case Mode::planned:
      advance_plan();
      if (next_visit_ < entries_.size() && entries_[next_visit_].address == address) {
        index = next_visit_;
        break;
      }
      if (cancelled()) return cut_short_result();
      // The crawl asked for something else: abandon the plan and its
      // transfers.
      mode_ = Mode::off_plan;
      cancel_transfers();
      [[fallthrough]];
    case Mode::off_plan:
      ++unplanned_;
      lock.unlock();
      if (!direct_) direct_.emplace(options_, interrupt_, share_);
      const FetchInterruptScope interrupt_scope(interrupt_);
      return direct_->fetch(address);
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

void ParallelPageSource::time_fetch(bool reused, double seconds) {
  // The crawl's first fetch also pays what the program sets up once (the
  // client session, the first name look-up): it tells nothing of the server.
  if (!first_fetch_timed_) {
    first_fetch_timed_ = true;
    return;
  }
  FetchTimes& times = reused ? kept_times_ : fresh_times_;
  ++times.count;
  times.seconds += seconds;
  if (far_ || far_transfers_ <= max_transfers_ || fresh_times_.count < kFarSamples ||
      kept_times_.count < kFarSamples)
    return;
  const double fresh = fresh_times_.seconds / fresh_times_.count;
  const double kept = kept_times_.seconds / kept_times_.count;
  if (fresh < kFarCost * kept) return;
  // A far server: more transfers from now on, at once if the crawl plans
  // ahead, else when it starts to.
  far_ = true;
  if (mode_ != Mode::planned || ending_ || cancelled()) return;
  try {
    run_transfers(far_transfers_);
  } catch (...) {
    // No thread to be had: the crawl goes on with the transfers it has.
  }
}

bool ParallelPageSource::TEST_far() const {
  MutexLock lock(mutex_);
  return far_;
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
