#pragma once
// The crawl engine: the crawl state and the depth-first crawl that reports
// to a CrawlHost.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/crawl_host.h"
#include "engine/page_source.h"
#include "engine/text.h"

namespace tovarin {

// Slots of each duplicate table, numbered 1 to kTableSlots.
inline constexpr std::int32_t kTableSlots = 100000;

// The built-in download types, separated by "\r\n".
inline constexpr std::string_view kDownloadTypesText =
    ".exe\r\n.zip\r\n.7z\r\n.gz\r\n.rar\r\n.bat\r\n.mp3\r\n.wav\r\n.flac\r\n.mp4\r\n.flv\r\n.mov\r\n"
    ".rmvb\r\n.doc\r\n.xls\r\n.ppt\r\n.pdf\r\n.apk";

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

// The steps of a visit that decide, from the address alone, whether it is
// fetched. A crawl and anything that plans a crawl ahead of it share them, each
// with tables of its own. A table has kTableSlots entries; slot k is entry k - 1.

// The depth of the visits to a listed page's link targets: one deeper, held at
// the greatest depth rather than wrapping.
std::int32_t nested_depth(std::int32_t depth);

// Where a visit that has passed the depth test goes next.
enum class AddressStep { end, list_download, fetch };
// The prefix test (first four bytes "http" in any case), one trailing "/"
// dropped from `address`, its address key tested and marked in
// `address_seen`, and the download-type test. A key outside the table counts
// as seen.
AddressStep address_step(Text& address, std::vector<std::int32_t>& address_seen,
                         const std::vector<Text>& download_types);

// Whether a fetched page text of `text_size` bytes is listed: not empty and
// its content key not marked in `content_seen`, which it then marks.
bool admit_page(std::size_t text_size, std::vector<std::int32_t>& content_seen);

class CrawlEngine {
 public:
  // The engine fetches every page it visits from `pages`, which must outlive
  // it: a PageFetcher for the program, one with its own options in tests.
  explicit CrawlEngine(PageSource& pages);

  // Replaces the download-type list with the 18 built-in entries.
  void load_download_types();

  // Runs a whole crawl from the host's start address and depth text; returns
  // when it has ended, or at once when the host reports it has gone.
  void start_crawl(CrawlHost& host);

  // Releases both tables and the download types (the program's orderly end).
  void exit_release();

  std::int32_t valid_count() const { return valid_count_; }
  std::int32_t total_count() const { return total_count_; }
  std::int32_t depth_limit() const { return depth_limit_; }
  const std::vector<Text>& download_types() const { return download_types_; }
  // Whether slot `key` (1 to 100,000) of a table is marked; false outside.
  bool address_seen(std::int32_t key) const;
  bool content_seen(std::int32_t key) const;

 private:
  struct Frame;
  enum class VisitEnd { done, follow, host_gone };
  // One visit up to the listing of its page. Returns follow, with the page
  // and its links in `page`, when the page was listed after a fetch: its
  // targets are then visited, in order, at depth + 1.
  VisitEnd visit_one(CrawlHost& host, Text address, const Text& attribute, std::int32_t depth, Frame& page);
  // The first steps of every visit: one more visit counted and shown, then a
  // pump. False when the host has gone.
  bool count_visit(CrawlHost& host);
  // The visit of `address` with every visit below it, depth first. Returns
  // false when the host has gone.
  bool visit(CrawlHost& host, const Text& address, const Text& attribute, std::int32_t depth);

  PageSource& pages_;
  std::vector<std::int32_t> address_seen_;
  std::vector<std::int32_t> content_seen_;
  std::int32_t valid_count_ = 0;
  std::int32_t total_count_ = 0;
  std::int32_t depth_limit_ = 0;
  std::vector<Text> download_types_;
};

}  // namespace tovarin
