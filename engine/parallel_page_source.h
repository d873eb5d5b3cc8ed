#pragma once
// Pages fetched side by side for one crawl, handed to its visits in order.
//
// A crawl fetches one page at a time and waits for each. Most of those waits
// are not needed to know what it will fetch next: whether an address is
// fetched depends only on its depth, its address and the address keys marked
// by earlier visits, never on a page's contents. Contents matter only through
// the links of a listed page whose targets are visited below the depth limit,
// and through the content keys (the lengths) of the pages fetched before it,
// which decide whether it is listed. A ParallelPageSource runs the crawl's own
// steps ahead of it on its own tables, starts every fetch it knows the crawl
// will make, and waits for a body only where the plan needs it: for a page
// whose links would be followed.
//
// Thus the crawl fetches exactly the same addresses, each as often as it
// would alone, and sees exactly the same bodies; only the moments at which
// requests are sent change. The engine itself is unchanged: it asks this
// source for each body in the order of its visits.
//
//   ParallelPageSource pages({.start_address = address, .depth_limit = depth_value(depth_text),
//                             .download_types = builtin_download_types()},
//                            8, options, &interrupt);
//   CrawlEngine engine(pages);
//   engine.load_download_types();
//   engine.start_crawl(host);   // the host reads the same address and depth text

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/fetch_options.h"
#include "engine/link_extraction.h"
#include "engine/page_fetch.h"
#include "engine/page_source.h"
#include "engine/text.h"

namespace tovarin {

// What the planned crawl starts from: exactly what the engine will read.
struct CrawlPlan {
  // The start address as the host gives it (untrimmed).
  Text start_address;
  // depth_value of the host's depth text.
  std::int32_t depth_limit = 0;
  // The engine's download types (builtin_download_types() once loaded).
  std::vector<Text> download_types;
  Text attribute = "href";
};

class ParallelPageSource final : public PageSource {
 public:
  static constexpr int kMaxTransfers = 16;
  // Bodies fetched and not yet handed to their visit: no new transfer starts
  // while they hold this many bytes.
  static constexpr std::size_t kDefaultHeldBytes = std::size_t{256} << 20;

  // Plans one crawl; a later crawl through the same source leaves the plan at
  // its first fetch and fetches directly.
  //
  // Starts planning the crawl of `plan` at once, with `transfers` (1 to
  // kMaxTransfers, clamped) fetches at most in progress, each through a
  // PageFetcher of its own with `options`. While *interrupt is true (nullptr:
  // never) every transfer ends within about a second, no new one starts and
  // a page whose transfer had not started gets the empty body. Bodies
  // waiting for their visit stay below `held_bytes` whenever a transfer
  // starts, so at most `held_bytes` plus one body per transfer are held.
  ParallelPageSource(CrawlPlan plan, int transfers, FetchOptions options = {},
                     const std::atomic<bool>* interrupt = nullptr, std::size_t held_bytes = kDefaultHeldBytes);
  // Ends every transfer (within about a second) and joins every thread.
  ~ParallelPageSource() override;
  ParallelPageSource(const ParallelPageSource&) = delete;
  ParallelPageSource& operator=(const ParallelPageSource&) = delete;

  // The body of the next planned fetch, waiting for it as needed. The crawl
  // must ask for the planned addresses in order; an address that does not
  // match the plan is fetched directly (as are all after it) and the plan is
  // abandoned, so a body is never the wrong one.
  Bytes fetch_page(const Text& address) override;

  // Fetches planned so far.
  std::size_t planned_fetches() const;
  // Fetches made directly because the crawl left the plan (0 when the plan
  // held).
  std::size_t unplanned_fetches() const;
  // The most body bytes held at once, waiting for their visit.
  std::size_t peak_held_bytes() const;

 private:
  // One planned fetch, in plan order.
  struct Entry {
    Text address;
    bool follow = false;   // its links are visited below the limit if it is listed
    bool started = false;  // a transfer took it
    bool done = false;     // its body (and, with follow, its links) arrived
    bool handed = false;   // its body went to its visit
    std::size_t text_size = 0;
    bool listed = false;  // known once the plan resolved it
    Bytes body;
    LinkValues links;
  };

  void plan_crawl();
  // The planned visit of `address` at `depth`; false when planning stopped.
  bool plan_visit(Text address, std::int32_t depth);
  std::size_t issue(const Text& address, bool follow);
  // Resolves the listing of every entry up to `index` in order; the links of
  // entry `index` when it is listed, nothing when it is not or planning
  // stopped (then *stopped is set).
  LinkValues await_listing(std::size_t index, bool& stopped);
  void transfer_loop();
  // Waits for a change, at most a tenth of a second, and passes an interrupt
  // on to the transfers.
  void wait_a_while(std::unique_lock<std::mutex>& lock);
  bool cancelled() const { return cancel_.load(); }

  CrawlPlan plan_;
  FetchOptions options_;
  const std::atomic<bool>* interrupt_;
  std::size_t held_bound_;
  // Set on an interrupt, when the crawl leaves the plan and at destruction:
  // the transfers' own interrupt flag.
  std::atomic<bool> cancel_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;     // every planned fetch; addresses bounded by the address keys
  std::size_t next_transfer_ = 0;  // the first entry no transfer took yet
  std::size_t next_visit_ = 0;     // the next entry a visit asks for
  std::size_t resolved_ = 0;       // entries whose listing the plan knows
  std::size_t held_ = 0;
  std::size_t peak_held_ = 0;
  bool plan_finished_ = false;
  bool off_plan_ = false;
  bool stopping_ = false;
  std::size_t unplanned_ = 0;
  // Planner state, touched by the planning thread alone.
  std::vector<std::int32_t> address_seen_;
  std::vector<std::int32_t> content_seen_;

  std::optional<PageFetcher> direct_;  // for fetches off the plan; the visiting thread alone
  std::vector<std::thread> transfers_;
  std::thread planner_;
};

}  // namespace tovarin
