#pragma once
// Where the crawl engine gets the body of a page: a PageFetcher fetches it
// over HTTP; other sources hand over bodies fetched some other way (ahead of
// time, side by side). The engine asks for one body per fetching visit, in
// the order of its visits.

#include "engine/text.h"

namespace tovarin {

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The body of the page at `address`: empty on every failure before any
  // byte of the body arrived; what was read when it broke off mid-body.
  virtual Bytes fetch_page(const Text& address) = 0;
};

}  // namespace tovarin
