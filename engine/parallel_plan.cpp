// The plan of a ParallelPageSource: a copy of the engine's walk run ahead
// of the crawl, which queues every fetch the crawl will certainly make and
// waits only for the links of a page it follows. It runs in the crawl's
// thread, under the source's mutex.

#include <optional>
#include <utility>

#include "engine/parallel_page_source.h"

namespace tovarin {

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

}  // namespace tovarin
