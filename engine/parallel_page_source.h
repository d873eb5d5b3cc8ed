#pragma once
// Pages fetched side by side for a crawl, handed to its visits in order.
//
// A crawl fetches one page at a time and waits for each. Most of those waits
// are not needed to know what it will fetch next: whether an address is
// fetched depends only on its depth, its address and the address keys marked
// by earlier visits, never on a page's contents. Contents matter only through
// the links of a listed page whose targets are visited below the depth limit,
// and through the content keys (the lengths) of the pages fetched before it,
// which decide whether it is listed. So a ParallelPageSource runs a copy of
// the engine's own walk (CrawlWalk) ahead of the crawl, starts every fetch it
// knows the crawl will make, and waits for a body only where the plan needs
// it: for a page whose links would be followed.
//
// Thus the crawl fetches exactly the same addresses, each as often as it
// would alone, and sees exactly the same bodies; only the moments at which
// requests are sent change.
//
// Planning ahead costs hand-overs between threads and a second reading of the
// followed pages' links, which on a fast server cost more than the waits they
// save. So each crawl starts one page at a time, on one transfer thread, and
// plans ahead only once a page has kept it waiting for kSlowFetch: from then
// on, until the crawl ends, up to `transfers.near` fetches run at once
// (`transfers.far` once round trips decide its fetches: FarJudgement).
//
// Each transfer keeps the connection of its last request for its next one
// to the same origin, where the server keeps it (PageFetcher). So a crawl
// has at most that many connections open at once (a crawl that leaves the
// plan ends its transfers first), each carrying one request at a time. A transfer that
// waits for work, while its kept connection holds a server another transfer
// waits for, closes it (ServerConnections): a server that serves one
// connection at a time is never left waiting on an idle one.
//
// While the crawl waits for a body, the wait hook (if any) runs in the
// crawl's thread every hook interval: the window handles its events there.
//
// Threading: the crawl's thread calls every public member (the engine does:
// begin_crawl, fetch_page, end_crawl); the plan runs in that thread too,
// while it waits in fetch_page. The transfer threads only fetch, and read
// the links of pages the plan follows. What both sides touch is guarded by
// mutex_ (checked by clang's thread-safety analysis); the plan's own state
// belongs to the crawl's thread alone.
// libcurl's global set-up is the program's: see engine/curl_global.h.
//
//   ParallelPageSource pages({.transfers = transfer_counts(std::nullopt), .fetch = options,
//                             .interrupt = &interrupt});
//   CrawlEngine engine(pages);
//   engine.start_crawl(host);   // each crawl begins its own plan

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engine/client_share.h"
#include "engine/crawl_walk.h"
#include "engine/far_judgement.h"
#include "engine/fetch_limits.h"
#include "engine/fetch_options.h"
#include "engine/link_extraction.h"
#include "engine/mutex.h"
#include "engine/page_fetch.h"
#include "engine/page_source.h"
#include "engine/text.h"
#include "engine/thread_annotations.h"

namespace tovarin {

// Runs in the crawl's thread while it waits for a body. Returns false when
// the crawl's host has gone (its window was closed): every transfer then
// ends, and fetch returns the empty body at once. It may throw: the
// exception leaves the fetch, and the crawl with it.
using WaitHook = std::function<bool()>;

// How a ParallelPageSource fetches.
struct ParallelOptions {
  // Bodies fetched and not yet handed to their visit: no new transfer starts
  // while they hold this many bytes.
  static constexpr std::size_t kDefaultHeldBytes = std::size_t{256} << 20;

  // Up to `transfers.near` (1 to kMaxTransfers, clamped) fetches at once,
  // and up to `transfers.far` (clamped to near .. kMaxTransfers) in a crawl
  // whose fetches round trips decide (a far server that answers quickly once
  // asked; see FarJudgement). transfer_counts() makes both from the user's
  // choice.
  TransferCounts transfers = transfer_counts(std::nullopt);
  // Each transfer fetches through a PageFetcher of its own with these.
  FetchOptions fetch = {};
  // While *interrupt is true (nullptr: never) every transfer ends at once,
  // no new one starts and a page whose transfer had not started gets the
  // empty body.
  const std::atomic<bool>* interrupt = nullptr;
  // Bodies waiting for their visit stay below this whenever a transfer
  // starts, so at most this plus one body per transfer are held.
  std::size_t held_bytes = kDefaultHeldBytes;
  // Runs every `hook_interval` of a wait (may be empty).
  WaitHook hook = {};
  std::chrono::milliseconds hook_interval{20};
};

class ParallelPageSource final : public PageSource {
 public:
  explicit ParallelPageSource(ParallelOptions options);
  // Up to `transfers` fetches at once, near server or far, with `fetch`
  // options and `interrupt`; the rest as ParallelOptions has it.
  explicit ParallelPageSource(int transfers, FetchOptions fetch = {}, const std::atomic<bool>* interrupt = nullptr);
  // Ends a crawl still going (end_crawl).
  ~ParallelPageSource() override;
  ParallelPageSource(const ParallelPageSource&) = delete;
  ParallelPageSource& operator=(const ParallelPageSource&) = delete;

  // Remembers the engine's walk, to copy it once the crawl should plan
  // ahead; starts the first transfer thread.
  void begin_crawl(const CrawlWalk& walk) override EXCLUDES(mutex_);
  // Ends every transfer (within about a second) and joins every thread.
  void end_crawl() override EXCLUDES(mutex_);

  // The next fetch (its body and how it went), waiting for it as needed
  // (the wait hook runs meanwhile). Throws again what a transfer or the
  // hook threw (std::bad_alloc, say), which ends every transfer of the
  // crawl. The crawl must ask for the planned addresses in order; at an
  // address that does not match the plan, the plan and its transfers end
  // and the crawl goes on one page at a time, so a body is never the wrong
  // one. Every fetch runs on a transfer thread, cut by the interrupt.
  PageResult fetch(const Text& address) override EXCLUDES(mutex_);

  // Figures of the current or last crawl, for tests and benchmarks.
  // Whether the crawl planned ahead.
  bool TEST_planned_ahead() const EXCLUDES(mutex_);
  // Fetches made one at a time after the crawl left the plan (0 when it held).
  std::size_t TEST_unplanned_fetches() const EXCLUDES(mutex_);
  // The most body bytes held at once, waiting for their visit.
  std::size_t TEST_peak_held_bytes() const EXCLUDES(mutex_);
  // The connections of the current or last crawl: the most open at once,
  // those opened, and the requests sent on kept ones.
  const ConnectionCount& TEST_connections() const { return share_->connections(); }
  // Whether each crawl plans ahead from its start, without waiting for a
  // slow page.
  void TEST_plan_from_the_start(bool on = true) { plan_at_once_ = on; }
  // Whether round trips decided the crawl's fetches, so that it ran up to
  // the far number of transfers.
  bool TEST_far() const EXCLUDES(mutex_);

 private:
  // One fetch of the crawl, in the order of its visits.
  struct Entry {
    enum class State { queued, fetching, arrived, handed };
    Text address;
    State state = State::queued;
    // Its links are visited below the limit if it is listed: a transfer
    // reads them once the body has arrived. May be set while it is fetched.
    bool follow = false;
    bool links_read = false;
    // Settled by the plan: whether the crawl lists it.
    bool listed = false;
    std::size_t text_size = 0;
    Bytes body;
    FetchDetails details;
    LinkValues links;
  };

  // How the crawl fetches.
  enum class Mode {
    // No crawl has begun, or it ended.
    idle,
    // One page at a time, each asked for when the crawl reaches it.
    one_by_one,
    // The plan runs ahead, and transfers fetch side by side.
    planned,
    // The crawl asked for an address the plan did not expect: the plan and
    // its transfers have ended, and the rest of this crawl goes one page at
    // a time, never planning again.
    off_plan,
  };

  bool one_at_a_time() const REQUIRES(mutex_) { return mode_ == Mode::one_by_one || mode_ == Mode::off_plan; }
  // Queues the fetch of `address` for the next transfer, one page at a
  // time; its entry's index.
  std::size_t queue_fetch(const Text& address) REQUIRES(mutex_);
  // Ends the plan and its transfers (joined, the lock given back meanwhile)
  // and goes on one page at a time.
  void leave_plan() REQUIRES(mutex_);

  // Copies the engine's walk, standing at the fetch step of entry
  // `fetching` (or, with none, at its start), and lets the other transfers
  // in.
  void start_planning(std::optional<std::size_t> fetching) REQUIRES(mutex_);
  // Runs the plan as far as it goes without waiting for a body, issuing
  // each fetch it meets.
  void advance_plan() REQUIRES(mutex_);
  // Settles, in order, the listing of every entry up to `index`; false when
  // one of them has not arrived yet.
  bool settle_up_to(std::size_t index) REQUIRES(mutex_);
  // Waits for entry `index`; false when the host has gone. Runs the plan and
  // the hook meanwhile; gives mutex_ back while it sleeps and while the hook
  // runs, and holds it again when it returns (or the hook throws).
  bool await_entry(std::size_t index) REQUIRES(mutex_);
  // Starts transfer threads until `count` run.
  void run_transfers(int count) REQUIRES(mutex_);
  // Keeps the first failure of a transfer and ends every transfer; the
  // crawl's thread throws it at its next fetch.
  void fail(std::exception_ptr failure) REQUIRES(mutex_);
  // How many transfers the crawl may run now.
  int transfers_now() const REQUIRES(mutex_) { return far_.far() ? far_transfers_ : max_transfers_; }
  // Counts a fetch that took `seconds` on a new connection or a kept one;
  // once round trips decide the crawl's fetches, runs more transfers.
  void time_fetch(bool reused, double seconds) REQUIRES(mutex_);
  void transfer_loop() EXCLUDES(mutex_);
  // Whether a transfer has no entry to take now (and may sleep).
  bool nothing_to_transfer() const REQUIRES(mutex_);
  bool cancelled() const { return cancel_.load(); }
  // Ends every transfer at once: the flag set, the waiting sides woken, the
  // connections in progress cut.
  void cancel_transfers() REQUIRES(mutex_);
  // Passes an interrupt of the caller's on to the transfers.
  void pass_on_interrupt() REQUIRES(mutex_);

  const int max_transfers_;
  const int far_transfers_;
  const FetchOptions options_;
  // Shared by every fetcher of every crawl: the trust store is read once
  // for the source's life, and TLS sessions are resumed across transfers.
  const std::shared_ptr<ClientShare> share_;
  const std::atomic<bool>* const interrupt_;
  const std::size_t held_bound_;
  const WaitHook hook_;
  const std::chrono::milliseconds hook_interval_;
  bool plan_at_once_ = false;
  // The transfers' own interrupt flag: set on an interrupt, when the host has
  // gone, when the crawl leaves the plan and when it ends.
  std::atomic<bool> cancel_{false};
  // Count of entries that arrived, for a waiting side that looks without the
  // lock before it sleeps; and of entries queued, for an idle transfer.
  std::atomic<std::size_t> arrivals_{0};
  std::atomic<std::size_t> queued_{0};

  mutable Mutex mutex_;
  CondVar arrived_;    // an entry arrived, or the crawl ends
  CondVar queued_cv_;  // an entry was queued, or the crawl ends
  Mode mode_ GUARDED_BY(mutex_) = Mode::idle;
  // A deque keeps its elements in place as it grows: a transfer keeps a
  // reference to its entry while it fetches, and touches the entry only
  // under mutex_.
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::size_t next_transfer_ GUARDED_BY(mutex_) = 0;  // the first entry no transfer took yet
  std::size_t next_visit_ GUARDED_BY(mutex_) = 0;     // the next entry a visit asks for
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::size_t peak_held_ GUARDED_BY(mutex_) = 0;
  std::size_t unplanned_ GUARDED_BY(mutex_) = 0;
  bool planned_ahead_ GUARDED_BY(mutex_) = false;
  // Whether round trips decide this crawl's fetches.
  FarJudgement far_ GUARDED_BY(mutex_);
  bool ending_ GUARDED_BY(mutex_) = false;  // end_crawl: transfers leave
  // What a transfer threw (out of memory, a thread that could not start):
  // the crawl's thread throws it again at its next fetch.
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  Text attribute_ GUARDED_BY(mutex_);       // of the crawl's links, for the transfers
  std::vector<std::thread> transfers_ GUARDED_BY(mutex_);
  std::vector<PageFetcher*> fetchers_ GUARDED_BY(mutex_);  // the transfers' own, while they run

  // The crawl's thread alone:
  const CrawlWalk* engine_walk_ = nullptr;
  // The plan: a copy of the engine's walk, ahead of it. While it waits for
  // the listing of a followed entry, `plan_waits_for_` names it.
  std::optional<CrawlWalk> plan_;
  std::optional<std::size_t> plan_waits_for_;
  std::size_t settled_ = 0;  // entries whose listing the plan knows
};

}  // namespace tovarin
