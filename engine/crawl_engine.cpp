#include "engine/crawl_engine.h"

#include "engine/link_extraction.h"

namespace tovarin {
namespace {

constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

CrawlEngine::CrawlEngine(PageSource& pages) : pages_(pages) {}

void CrawlEngine::load_download_types() { download_types_ = builtin_download_types(); }

void CrawlEngine::exit_release() {
  walk_.release();
  std::vector<Text>().swap(download_types_);
}

void CrawlEngine::start_crawl(CrawlHost& host) {
  host.clear_results();
  valid_count_ = 0;
  total_count_ = 1;
  host.show_valid_count(valid_count_);
  host.show_total_count(total_count_);
  const std::int32_t depth_limit = depth_value(host.read_depth_text());
  host.set_start_enabled(false);
  // Both tables are reset here, with the walk.
  walk_.begin(host.read_start_address(), depth_limit, download_types_);

  pages_.begin_crawl(walk_);
  const bool host_stayed = walk_crawl(host);
  pages_.end_crawl();
  if (host_stayed) host.set_start_enabled(true);
}

bool CrawlEngine::walk_crawl(CrawlHost& host) {
  for (;;) {
    switch (walk_.next()) {
      case CrawlWalk::Step::finished:
        return true;

      case CrawlWalk::Step::visit:
        if (!count_visit(host)) return false;
        break;

      case CrawlWalk::Step::download:
        // Listed, never fetched; here the count is shown after the pump.
        host.add_result(walk_.address());
        if (!host.pump_events()) return false;
        valid_count_ = wrapping_add(valid_count_, 1);
        host.show_valid_count(valid_count_);
        break;

      case CrawlWalk::Step::fetch: {
        // Fetch; drop empty pages and pages whose length was seen.
        const Text page_text = bytes_to_text(pages_.fetch_page(walk_.address()));
        if (!walk_.admit_page(page_text.size())) break;
        // List the page; here the count is shown before events are pumped.
        host.add_result(walk_.address());
        valid_count_ = wrapping_add(valid_count_, 1);
        host.show_valid_count(valid_count_);
        if (!host.pump_events()) return false;
        // The page's links are visited next, one deeper; beyond the depth
        // limit they are only counted.
        walk_.follow_links(link_values(page_text, walk_.attribute(), walk_.follows()));
        break;
      }
    }
  }
}

bool CrawlEngine::count_visit(CrawlHost& host) {
  // Count the visit, show it, let the front end breathe.
  total_count_ = wrapping_add(total_count_, 1);
  host.show_total_count(total_count_);
  return host.pump_events();
}

}  // namespace tovarin
