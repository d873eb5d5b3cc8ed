#pragma once
// The crawl engine: the crawl state and the depth-first crawl that reports
// to a CrawlHost.
//
// Threading: a crawl runs from start to end inside start_crawl, in the
// calling thread, which is also the thread that calls every CrawlHost and
// PageSource member. The engine is not safe for concurrent use.

#include <cstdint>
#include <vector>

#include "engine/crawl_host.h"
#include "engine/crawl_walk.h"
#include "engine/page_source.h"
#include "engine/text.h"
#include "engine/visit_observer.h"

namespace tovarin {

class CrawlEngine {
 public:
  // The engine fetches every page it visits from `pages`, which must outlive
  // it. Each crawl tells `pages` when it begins and ends.
  explicit CrawlEngine(PageSource& pages);

  // Tells `observer` (nullptr: none) of every visit of the crawls that
  // follow; it must outlive them. The crawl itself stays the same.
  void set_visit_observer(VisitObserver* observer) { observer_ = observer; }

  // Replaces the download-type list with the 18 built-in entries.
  void load_download_types();

  // Runs a whole crawl from the host's start address and depth text; returns
  // when it has ended, or at once when the host reports it has gone.
  void start_crawl(CrawlHost& host);

  // Releases both tables and the download types (the program's orderly end).
  void exit_release();

  std::int32_t valid_count() const { return valid_count_; }
  std::int32_t total_count() const { return total_count_; }
  const std::vector<Text>& download_types() const { return download_types_; }

  // The last crawl's walk, as it ended: its depth limit and tables.
  const CrawlWalk& TEST_walk() const { return walk_; }

 private:
  // The crawl itself, after the start; false when the host has gone.
  bool walk_crawl(CrawlHost& host);
  // One more visit counted and shown, then a pump. False when the host has
  // gone.
  bool count_visit(CrawlHost& host);
  // Tells the observer, if any, of the visit the walk stands at.
  void tell_visit(VisitOutcome outcome, const FetchDetails* fetch = nullptr, std::size_t bytes = 0);

  PageSource& pages_;
  VisitObserver* observer_ = nullptr;
  CrawlWalk walk_;
  std::int32_t valid_count_ = 0;
  std::int32_t total_count_ = 0;
  std::vector<Text> download_types_;
};

}  // namespace tovarin
