#include "engine/parallel_page_source.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "engine/crawl_engine.h"

namespace tovarin {

namespace {

// How long a wait lasts before it looks at the interrupt flag again.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

ParallelPageSource::ParallelPageSource(CrawlPlan plan, int transfers, FetchOptions options,
                                       const std::atomic<bool>* interrupt, std::size_t held_bytes)
    : plan_(std::move(plan)),
      options_(std::move(options)),
      interrupt_(interrupt),
      held_bound_(std::max<std::size_t>(held_bytes, 1)),
      address_seen_(static_cast<std::size_t>(kTableSlots), 0),
      content_seen_(static_cast<std::size_t>(kTableSlots), 0) {
  const int count = std::clamp(transfers, 1, kMaxTransfers);
  transfers_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) transfers_.emplace_back([this] { transfer_loop(); });
  planner_ = std::thread([this] { plan_crawl(); });
}

ParallelPageSource::~ParallelPageSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancel_.store(true);
  }
  changed_.notify_all();
  planner_.join();
  for (std::thread& t : transfers_) t.join();
}

void ParallelPageSource::wait_a_while(std::unique_lock<std::mutex>& lock) {
  changed_.wait_for(lock, kWaitSlice);
  if (interrupt_ != nullptr && interrupt_->load() && !cancel_.load()) {
    cancel_.store(true);
    changed_.notify_all();
  }
}

// The crawl's visits, depth first, on the planner's own tables: the same
// steps in the same order as the engine's, minus everything said to the host.
void ParallelPageSource::plan_crawl() {
  struct OpenPage {
    Text address;
    LinkValues links;
    std::size_t next = 0;
    std::int32_t depth = 0;
  };
  std::vector<OpenPage> open_pages;
  const auto visit = [&](Text address, std::int32_t depth) {
    if (depth > plan_.depth_limit) return true;
    if (address_step(address, address_seen_, plan_.download_types) != AddressStep::fetch) return true;
    // The targets of a page visited at the limit end at the depth test and
    // change nothing: the plan goes on without waiting for its body.
    const bool follow = nested_depth(depth) <= plan_.depth_limit;
    const std::size_t index = issue(address, follow);
    if (!follow) return true;
    bool stopped = false;
    LinkValues links = await_listing(index, stopped);
    if (stopped) return false;
    if (!links.empty()) open_pages.push_back({std::move(address), std::move(links), 0, depth});
    return true;
  };

  bool going = visit(plan_.start_address, 0);
  while (going && !open_pages.empty()) {
    OpenPage& top = open_pages.back();
    if (top.next == top.links.size()) {
      open_pages.pop_back();
      continue;
    }
    Text target = top.links.target(top.next++, top.address);
    going = visit(std::move(target), nested_depth(top.depth));
  }

  std::unique_lock lock(mutex_);
  plan_finished_ = true;
  changed_.notify_all();
  // Stay to pass an interrupt on to transfers still running.
  while (!stopping_) wait_a_while(lock);
}

std::size_t ParallelPageSource::issue(const Text& address, bool follow) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_.emplace_back();
  entry.address = address;
  entry.follow = follow;
  changed_.notify_all();
  return entries_.size() - 1;
}

LinkValues ParallelPageSource::await_listing(std::size_t index, bool& stopped) {
  std::unique_lock lock(mutex_);
  // Content keys mark in fetch order, so every earlier page counts first.
  while (resolved_ <= index) {
    Entry& entry = entries_[resolved_];
    while (!entry.done) {
      if (stopping_ || cancelled()) {
        stopped = true;
        return {};
      }
      wait_a_while(lock);
    }
    entry.listed = admit_page(entry.text_size, content_seen_);
    ++resolved_;
  }
  Entry& entry = entries_[index];
  LinkValues links = std::move(entry.links);
  entry.links = LinkValues{};
  return entry.listed ? links : LinkValues{};
}

void ParallelPageSource::transfer_loop() {
  PageFetcher fetcher(options_, &cancel_);
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && !cancelled() && (next_transfer_ == entries_.size() || held_ >= held_bound_)) {
      wait_a_while(lock);
    }
    if (stopping_ || cancelled()) break;
    const std::size_t index = next_transfer_++;
    Entry& entry = entries_[index];  // a deque keeps its elements in place as it grows
    entry.started = true;
    const Text address = entry.address;
    const bool follow = entry.follow;
    lock.unlock();

    Bytes body = fetcher.fetch_page(address);
    // The page text is the body up to its first zero byte: read where it
    // lies, since the body itself goes to the visit.
    const std::string_view text = std::string_view(body).substr(0, body.find('\0'));
    LinkValues links;
    if (follow) links = link_values(text, plan_.attribute);

    lock.lock();
    entry.text_size = text.size();
    entry.links = std::move(links);
    entry.done = true;
    if (!entry.handed) {
      held_ += body.size();
      peak_held_ = std::max(peak_held_, held_);
      entry.body = std::move(body);
    }
    changed_.notify_all();
  }
}

Bytes ParallelPageSource::fetch_page(const Text& address) {
  std::unique_lock lock(mutex_);
  if (!off_plan_) {
    while (next_visit_ == entries_.size() && !plan_finished_ && !cancelled()) wait_a_while(lock);
    if (next_visit_ < entries_.size() && entries_[next_visit_].address == address) {
      Entry& entry = entries_[next_visit_++];
      while (!entry.done && !(cancelled() && !entry.started)) wait_a_while(lock);
      entry.handed = true;
      if (!entry.done) return {};  // interrupted before its transfer started
      Bytes body = std::move(entry.body);
      entry.body = Bytes{};
      held_ -= body.size();
      changed_.notify_all();
      return body;
    }
    if (interrupt_ != nullptr && interrupt_->load()) return {};
    // The crawl asked for something else: abandon the plan and its transfers.
    off_plan_ = true;
    cancel_.store(true);
    changed_.notify_all();
  }
  ++unplanned_;
  lock.unlock();
  if (!direct_) direct_.emplace(options_, interrupt_);
  return direct_->fetch_page(address);
}

std::size_t ParallelPageSource::planned_fetches() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ParallelPageSource::unplanned_fetches() const {
  std::lock_guard lock(mutex_);
  return unplanned_;
}

std::size_t ParallelPageSource::peak_held_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_held_;
}

}  // namespace tovarin
