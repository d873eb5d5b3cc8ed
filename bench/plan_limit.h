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
// The round trips of one fetch over a far network: on a new connection,
// TCP's handshake, TLS 1.3's for https, and the request with its answer
// (http 2, https 3); on a connection kept from the transfer's previous fetch,
// the request and its answer alone (1). A transfer's first fetch opens a new
// connection, and so does the fetch after the crawl's very first one: that
// one is sent without keep-alive (nothing is known of the server yet), and
// its connection ends with its answer.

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
// body has arrived: `address` is the fetch's, `kept` whether the transfer
// taking it holds a connection kept from its previous fetch (see above).
using FetchCost = std::function<PlanSeconds(const Text& address, bool kept)>;

// The round trips of one fetch of `address` (see above): on a kept
// connection 1; else 3 for an https address, 2 for an http one.
inline int fetch_round_trips(const Text& address, bool kept) {
  const bool tls = address.size() >= 8 && address.compare(0, 8, "https://") == 0;
  return kept ? 1 : tls ? 3 : 2;
}

// Every fetch costs `delay`.
inline FetchCost fixed_fetch_cost(PlanSeconds delay) {
  return [delay](const Text&, bool) { return delay; };
}

// Every fetch costs its round trips × `rtt`; with `kept_connections`, a
// transfer's connection is kept for its next fetch (but that of the crawl's
// first fetch), else every fetch makes a new one.
inline FetchCost round_trip_fetch_cost(PlanSeconds rtt, bool kept_connections) {
  return [rtt, kept_connections](const Text& address, bool kept) {
    return rtt * fetch_round_trips(address, kept_connections && kept);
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
  // When each transfer is next free (earliest first), and whether it holds
  // a kept connection.
  using Transfer = std::pair<double, bool>;
  std::priority_queue<Transfer, std::vector<Transfer>, std::greater<>> free_at;
  for (int i = 0; i < std::max(transfers, 1); ++i) free_at.push({0.0, false});
  Seconds now{0};  // the plan's clock
  PlanLimit limit;

  for (CrawlWalk::Step step; (step = walk.next()) != CrawlWalk::Step::finished;) {
    if (step != CrawlWalk::Step::fetch) continue;
    const Bytes body = body_of(walk.address());
    const auto [free, kept] = free_at.top();
    free_at.pop();
    const Seconds starts{std::max(now.count(), free)};
    const Seconds arrives = starts + cost_of(walk.address(), kept);
    // The crawl's first request asks for no kept connection.
    free_at.push({arrives.count(), !fetches.empty()});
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
