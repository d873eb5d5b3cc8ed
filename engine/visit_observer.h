#pragma once
// What became of each visit of a crawl, for a report of the crawl: the
// engine tells a VisitObserver of every visit it counts ("总共"), in the
// order of the visits, once the visit's outcome is known.
//
// Threading: the engine calls the observer from the thread its crawl runs
// in, between its calls to the host.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/page_result.h"
#include "engine/text.h"

namespace tovarin {

enum class VisitOutcome : std::uint8_t {
  listed,             // fetched and listed
  download,           // listed, never fetched
  beyond_depth,       // deeper than the depth limit
  not_http,           // the address does not begin with "http"
  duplicate_address,  // its address was visited before
  duplicate_content,  // fetched; a page of its length was listed before
  empty,              // fetched; nothing to list
  stopped,            // counted when the crawl was stopped, before its tests
};

// The outcome's word: its enumerator's name ("listed", "beyond_depth", ...).
std::string_view visit_outcome_word(VisitOutcome outcome);

// Whether `outcome` is one of the enumerators. The switch names each of them
// (a new one without its case fails the build, -Wswitch), so that
// kVisitOutcomeCount follows the enum.
constexpr bool is_visit_outcome(VisitOutcome outcome) {
  switch (outcome) {
    case VisitOutcome::listed:
    case VisitOutcome::download:
    case VisitOutcome::beyond_depth:
    case VisitOutcome::not_http:
    case VisitOutcome::duplicate_address:
    case VisitOutcome::duplicate_content:
    case VisitOutcome::empty:
    case VisitOutcome::stopped:
      return true;
  }
  return false;
}

// How many outcomes there are; their values run from 0 to this count - 1,
// so that a table indexed by outcome has this size.
inline constexpr std::size_t kVisitOutcomeCount = [] {
  std::size_t count = 0;
  while (count < 256 && is_visit_outcome(static_cast<VisitOutcome>(count))) ++count;
  return count;
}();
static_assert(!is_visit_outcome(static_cast<VisitOutcome>(kVisitOutcomeCount)) &&
                  [] {
                    for (std::size_t v = kVisitOutcomeCount; v < 256; ++v) {
                      if (is_visit_outcome(static_cast<VisitOutcome>(v))) return false;
                    }
                    return true;
                  }(),
              "the outcomes' values run from 0 without a gap");

// Whether a visit of this outcome fetched its address.
constexpr bool fetched(VisitOutcome outcome) {
  return outcome == VisitOutcome::listed || outcome == VisitOutcome::duplicate_content ||
         outcome == VisitOutcome::empty;
}

struct Visit {
  // The visit's address, GBK (as CrawlWalk::address() gives it at the step
  // that ended the visit), and the address of the page whose link led to it
  // (empty for the start address); both valid during the call only.
  const Text& address;
  const Text& parent;
  std::int32_t depth;
  VisitOutcome outcome;
  // For a visit that fetched: how the fetch went, and the body's length.
  // nullptr and 0 otherwise.
  const FetchDetails* fetch;
  std::size_t bytes;
};

class VisitObserver {
 public:
  virtual ~VisitObserver() = default;

  // Whether the observer needs the address of every visit beyond the depth
  // limit: the crawl then keeps the link values of the pages at the limit,
  // which it otherwise only counts (the crawl is the same either way).
  virtual bool needs_every_address() const = 0;

  virtual void on_visit(const Visit& visit) = 0;
};

}  // namespace tovarin
