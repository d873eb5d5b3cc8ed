#pragma once
// The depth-first walk of one crawl, step by step.
//
// A crawl visits its start address and then, depth first, the link targets
// of every page it lists. Whether a visit fetches its address depends only on
// its depth, its address and the address keys marked by earlier visits;
// whether a fetched page is listed depends only on its length and the content
// keys marked before it. A CrawlWalk holds exactly that: the two duplicate
// tables, the depth limit, the download types, the link attribute and the
// stack of listed pages whose targets are still to be visited. It tells its
// owner, one step at a time, what the crawl does next, and its owner does
// the work of each step: the crawl engine counts, fetches and lists; a page
// source that plans ahead runs a copy of the engine's walk ahead of it and
// only issues fetches. Both therefore take the same steps in the same order.
//
//   walk.begin(start_address, depth_limit, builtin_download_types(), "href");
//   for (CrawlWalk::Step step; (step = walk.next()) != CrawlWalk::Step::finished;) {
//     switch (step) {
//       case CrawlWalk::Step::visit: ...        // one more visit counted
//       case CrawlWalk::Step::visit_ended: ...  // it ended at its tests (walk.visit_end())
//       case CrawlWalk::Step::download: ...     // walk.address() is listed unfetched
//       case CrawlWalk::Step::fetch:            // walk.address() is fetched
//         if (walk.admit_page(text.size()))     // listed
//           walk.follow_links(link_values(text, walk.attribute(), walk.follows()));
//     }
//   }
//
// A walk is a value: copying one copies the crawl's whole state, so that a
// copy can run on ahead. It is not safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/link_extraction.h"
#include "engine/text.h"

namespace tovarin {

// Slots of each duplicate table, numbered 1 to kTableSlots.
inline constexpr std::int32_t kTableSlots = 100000;

// The built-in download types, separated by "\r\n".
inline constexpr std::string_view kDownloadTypesText =
    ".exe\r\n.zip\r\n.7z\r\n.gz\r\n.rar\r\n.bat\r\n.mp3\r\n.wav\r\n.flac\r\n.mp4\r\n.flv\r\n.mov\r\n"
    ".rmvb\r\n.doc\r\n.xls\r\n.ppt\r\n.pdf\r\n.apk";

// The attribute whose links a crawl follows.
inline constexpr std::string_view kCrawlAttribute = "href";

// Sum of the squares of the address's bytes taken as signed 8-bit values,
// wrapping in 32 bits, then the truncating remainder by 100,000, plus 1.
// Below 1 only for addresses of 131,072 bytes or more.
std::int32_t address_key(std::string_view address);

// Length of the page text modulo 100,000, plus 1.
std::int32_t content_key(std::string_view page_text);
// The content key of a page text of `text_size` bytes.
std::int32_t content_key_of_size(std::size_t text_size);

// The integer value of a depth text: full-width characters folded to ASCII,
// leading white space skipped, one sign, decimal digits wrapping in 32 bits;
// 0 without digits.
std::int32_t depth_value(std::string_view depth_text);

// Whether one of `types` occurs anywhere in `address`, ASCII case ignored,
// matching only at character starts.
bool is_download_address(std::string_view address, const std::vector<Text>& types);

// The built-in download types, in order (kDownloadTypesText split at "\r\n").
std::vector<Text> builtin_download_types();

class CrawlWalk {
 public:
  // What the crawl does next.
  enum class Step {
    // A visit begins: it is counted, before its depth test.
    visit,
    // The visit ended at its tests, neither listed nor fetched: visit_end()
    // says which test ended it.
    visit_ended,
    // The visit's address() names a download: it is listed, never fetched.
    download,
    // The visit's address() is fetched. If its page is listed (admit_page),
    // its links are handed to follow_links before the next step.
    fetch,
    // The crawl has ended.
    finished,
  };

  // Which test ended a visit of a visit_ended step.
  enum class VisitEnd {
    beyond_depth,       // deeper than the depth limit
    not_http,           // the address does not begin with "http"
    duplicate_address,  // its address key was marked by an earlier visit
  };

  // A walk with both tables all zero and nothing to walk.
  CrawlWalk();

  // Starts a crawl from `start_address` at depth 0: both tables cleared,
  // the stack emptied.
  void begin(Text start_address, std::int32_t depth_limit, std::vector<Text> download_types,
             Text attribute = Text(kCrawlAttribute));

  // The next step of the crawl. After a fetch step, the fetched page's
  // admission and links must be settled first (admit_page, follow_links).
  Step next();

  // The address of the last download or fetch step: the visit's address
  // with one trailing "/" dropped, as it is listed and fetched. At a
  // visit_ended step, the visit's address as it was made (that trailing "/"
  // dropped only once it passed the "http" test); empty for a visit beyond
  // the depth limit whose page kept no link values (follow_links).
  const Text& address() const { return address_; }
  // From a visit step to the next visit step: the visit's depth (0 for the
  // start address), and the address of the listed page whose link led to it
  // (empty for the start address).
  std::int32_t depth() const { return depth_; }
  const Text& parent() const;
  // Which test ended the visit of the last visit_ended step.
  VisitEnd visit_end() const { return visit_end_; }
  // Whether the targets of the last fetch step's page are visited below the
  // depth limit; when not, they are only counted, and follow_links needs
  // only their number.
  bool follows() const { return follows_; }

  // Whether the page of the last fetch step, of `text_size` bytes, is
  // listed: not empty and its content key not marked yet, which it then
  // marks. A walk that plans ahead may settle the pages of several fetch
  // steps later, as long as it settles them in the order of their steps.
  bool admit_page(std::size_t text_size);

  // The links of the last fetch step's listed page: their targets are
  // visited next, in order, one deeper.
  void follow_links(LinkValues links);

  std::int32_t depth_limit() const { return depth_limit_; }
  const std::vector<Text>& download_types() const { return download_types_; }
  const Text& attribute() const { return attribute_; }

  // Releases both tables and the download types; begin() makes them again.
  void release();

  // Whether slot `key` (1 to 100,000) of a table is marked; false outside.
  bool TEST_address_seen(std::int32_t key) const;
  bool TEST_content_seen(std::int32_t key) const;

 private:
  // One listed page whose link targets are being visited: its address, the
  // values of its links (each target is made from its value when its turn
  // comes), the next one to visit and the page's depth. One frame per open
  // page on an explicit stack: the depth of a crawl never touches the
  // thread's call stack.
  struct Frame {
    Text address;
    LinkValues links;
    std::size_t next = 0;
    std::int32_t depth = 0;
  };

  // Where the walk stands between two calls of next().
  enum class Phase {
    // The next step takes the next target (or the start address).
    between_visits,
    // A visit step was given for address_ at depth_: its tests come next.
    visit_counted,
    // A fetch step was given for address_: its links may follow.
    fetching,
    finished,
  };

  // What the address of a visit that passed the depth test leads to.
  enum class AddressOutcome { visit_ends, download, fetch };
  // The prefix test, one trailing "/" dropped from address_, its address key
  // tested and marked, the download-type test.
  AddressOutcome address_step();

  std::vector<std::int32_t> address_seen_;
  std::vector<std::int32_t> content_seen_;
  std::int32_t depth_limit_ = 0;
  std::vector<Text> download_types_;
  Text attribute_;
  std::vector<Frame> open_pages_;
  Phase phase_ = Phase::finished;
  bool start_pending_ = false;
  Text address_;
  std::int32_t depth_ = 0;
  bool follows_ = false;
  VisitEnd visit_end_ = VisitEnd::beyond_depth;
};

}  // namespace tovarin
