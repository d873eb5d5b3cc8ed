#pragma once
// The least time a crawl that plans ahead can take on a server that answers
// every request after a fixed delay, with `transfers` fetches at once: a
// discrete-event simulation of the very walk the crawl runs (CrawlWalk), with
// no sockets and no time spent anywhere but in the answers.
//
// A fetch can start only once the plan knows its address and a transfer is
// free; transfers take fetches in the order the plan issues them. The plan
// runs on without waiting, except at a page whose links it follows: there it
// waits until that page and every page issued before it have arrived (their
// lengths decide which are listed). The crawl ends when its last page has
// arrived.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "engine/crawl_walk.h"
#include "engine/link_extraction.h"
#include "engine/text.h"

namespace tovarin::bench {

struct PlanLimit {
  std::chrono::duration<double> time{0};
  std::size_t fetches = 0;
  std::size_t listed = 0;
};

// `body_of` gives the body the server sends for an address.
inline PlanLimit simulate_plan(const Text& start_address, const Text& depth_text, int transfers,
                               std::chrono::duration<double> delay, const std::function<Bytes(const Text&)>& body_of) {
  using Seconds = std::chrono::duration<double>;
  CrawlWalk walk;
  walk.begin(start_address, depth_value(depth_text), builtin_download_types());

  struct Fetch {
    std::size_t text_size = 0;
    Seconds arrives{0};
  };
  std::vector<Fetch> fetches;
  std::size_t settled = 0;
  // When each transfer is next free, earliest first.
  std::priority_queue<double, std::vector<double>, std::greater<>> free_at;
  for (int i = 0; i < std::max(transfers, 1); ++i) free_at.push(0.0);
  Seconds now{0};  // the plan's clock
  PlanLimit limit;

  for (CrawlWalk::Step step; (step = walk.next()) != CrawlWalk::Step::finished;) {
    if (step != CrawlWalk::Step::fetch) continue;
    const Bytes body = body_of(walk.address());
    const Seconds starts{std::max(now.count(), free_at.top())};
    free_at.pop();
    const Seconds arrives = starts + delay;
    free_at.push(arrives.count());
    fetches.push_back({page_text_of(body).size(), arrives});
    limit.time = std::max(limit.time, arrives);
    if (!walk.follows()) continue;

    // The plan waits for this page and settles every page before it, in
    // order; transfers take fetches in order, so this one arrives last.
    now = std::max(now, arrives);
    bool listed = false;
    for (; settled < fetches.size(); ++settled) {
      listed = walk.admit_page(fetches[settled].text_size);
      if (listed) ++limit.listed;
    }
    if (listed) walk.follow_links(link_values(page_text_of(body), walk.attribute(), true));
  }
  for (; settled < fetches.size(); ++settled) {
    if (walk.admit_page(fetches[settled].text_size)) ++limit.listed;
  }
  limit.fetches = fetches.size();
  return limit;
}

}  // namespace tovarin::bench
