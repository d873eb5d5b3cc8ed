#pragma once
// The least time a crawl that plans ahead can take with `transfers` fetches
// at once, each fetch taking the time a cost model gives it: a fixed delay
// (a server that answers every request after it) or the round trips of a far
// network (its connection's handshakes and its request). A discrete-event
// simulation of the very walk the crawl runs (CrawlWalk), with no sockets
// and no time spent anywhere but in the fetches.
//
// A fetch can start only once the plan knows its address and a transfer is
// free; transfers take fetches in the order the plan issues them. The plan
// runs on without waiting, except at a page whose links it follows: there it
// waits until that page and every page issued before it have arrived (their
// lengths decide which are listed). The crawl ends when its last page has
// arrived.
//
// The round trips of one fetch over a far network, each connection carrying
// one request (as every fetch of the crawl does): TCP's handshake, TLS 1.3's
// for https, and the request with its answer; http 2, https 3. A connection
// opened ahead (TCP only, while the transfer's previous fetch ran) hides
// TCP's: http 1, https 2. A transfer's first fetch has nothing opened ahead.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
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

using PlanSeconds = std::chrono::duration<double>;

// The time one fetch takes, from the moment a transfer takes it until its
// body has arrived: `address` is the fetch's, `follows_another` whether the
// transfer taking it has fetched before (and so may hold a connection opened
// ahead for it).
using FetchCost = std::function<PlanSeconds(const Text& address, bool follows_another)>;

// The round trips of one fetch of `address` (see above): 3 for an https
// address, else 2; one fewer on a connection opened ahead.
inline int fetch_round_trips(const Text& address, bool opened_ahead) {
  const bool tls = address.size() >= 8 && address.compare(0, 8, "https://") == 0;
  return (tls ? 3 : 2) - (opened_ahead ? 1 : 0);
}

// Every fetch costs `delay`.
inline FetchCost fixed_fetch_cost(PlanSeconds delay) {
  return [delay](const Text&, bool) { return delay; };
}

// Every fetch costs its round trips × `rtt`; with `opened_ahead`, every
// fetch but a transfer's first finds a connection opened ahead.
inline FetchCost round_trip_fetch_cost(PlanSeconds rtt, bool opened_ahead) {
  return [rtt, opened_ahead](const Text& address, bool follows_another) {
    return rtt * fetch_round_trips(address, opened_ahead && follows_another);
  };
}

// `body_of` gives the body the server sends for an address; `cost_of` what
// each fetch takes.
inline PlanLimit simulate_plan(const Text& start_address, const Text& depth_text, int transfers,
                               const FetchCost& cost_of, const std::function<Bytes(const Text&)>& body_of) {
  using Seconds = PlanSeconds;
  CrawlWalk walk;
  walk.begin(start_address, depth_value(depth_text), builtin_download_types());

  struct Fetch {
    std::size_t text_size = 0;
    Seconds arrives{0};
  };
  std::vector<Fetch> fetches;
  std::size_t settled = 0;
  // When each transfer is next free (earliest first), and whether it has
  // fetched before.
  using Transfer = std::pair<double, bool>;
  std::priority_queue<Transfer, std::vector<Transfer>, std::greater<>> free_at;
  for (int i = 0; i < std::max(transfers, 1); ++i) free_at.push({0.0, false});
  Seconds now{0};  // the plan's clock
  PlanLimit limit;

  for (CrawlWalk::Step step; (step = walk.next()) != CrawlWalk::Step::finished;) {
    if (step != CrawlWalk::Step::fetch) continue;
    const Bytes body = body_of(walk.address());
    const auto [free, fetched_before] = free_at.top();
    free_at.pop();
    const Seconds starts{std::max(now.count(), free)};
    const Seconds arrives = starts + cost_of(walk.address(), fetched_before);
    free_at.push({arrives.count(), true});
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

// On a server that answers every request after `delay`.
inline PlanLimit simulate_plan(const Text& start_address, const Text& depth_text, int transfers,
                               std::chrono::duration<double> delay, const std::function<Bytes(const Text&)>& body_of) {
  return simulate_plan(start_address, depth_text, transfers, fixed_fetch_cost(delay), body_of);
}

}  // namespace tovarin::bench
