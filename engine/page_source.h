#pragma once
// Where the crawl engine gets the body of a page: a PageFetcher fetches it
// over HTTP; other sources hand over bodies fetched some other way (ahead of
// time, side by side). With the body comes how its fetch went
// (engine/page_result.h); the crawl itself goes by the body alone.
//
// Threading: the engine calls every member from the one thread its crawl runs
// in, in this order for each crawl: begin_crawl, fetch once per fetching
// visit in the order of its visits, end_crawl.

#include "engine/page_result.h"
#include "engine/text.h"

namespace tovarin {

class CrawlWalk;

class PageSource {
 public:
  virtual ~PageSource() = default;

  // A crawl begins. `walk` is the engine's own walk, just begun from exactly
  // the start address and depth limit the engine read from its host: a
  // source may copy it to run the crawl ahead. It stays valid, and changes
  // only between calls, until end_crawl. A plain fetcher ignores it.
  virtual void begin_crawl(const CrawlWalk& /*walk*/) {}
  // The crawl has ended (or stopped early): whatever the source started for
  // it ends now.
  virtual void end_crawl() {}

  // The page at `address`: its body (empty on every failure before any byte
  // of the body arrived; what was read when it broke off mid-body) and how
  // its fetch went. The engine's walk stands at the fetch step of `address`
  // meanwhile.
  virtual PageResult fetch(const Text& address) = 0;

  // The body alone.
  Bytes fetch_page(const Text& address) { return fetch(address).body; }
};

}  // namespace tovarin
