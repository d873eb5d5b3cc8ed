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
        if (!count_visit(host)) {
          tell_visit(VisitOutcome::stopped);
          return false;
        }
        break;

      case CrawlWalk::Step::visit_ended:
        if (observer_ != nullptr) {
          switch (walk_.visit_end()) {
            case CrawlWalk::VisitEnd::beyond_depth:
              tell_visit(VisitOutcome::beyond_depth);
              break;
            case CrawlWalk::VisitEnd::not_http:
              tell_visit(VisitOutcome::not_http);
              break;
            case CrawlWalk::VisitEnd::duplicate_address:
              tell_visit(VisitOutcome::duplicate_address);
              break;
          }
        }
        break;

      case CrawlWalk::Step::download:
        // Listed, never fetched; here the count is shown after the pump.
        tell_visit(VisitOutcome::download);
        host.add_result(walk_.address());
        if (!host.pump_events()) return false;
        valid_count_ = wrapping_add(valid_count_, 1);
        host.show_valid_count(valid_count_);
        break;

      case CrawlWalk::Step::fetch: {
        // Fetch; drop empty pages and pages whose length was seen.
        PageResult fetched = pages_.fetch(walk_.address());
        const std::size_t bytes = fetched.body.size();
        const Text page_text = bytes_to_text(std::move(fetched.body));
        if (!walk_.admit_page(page_text.size())) {
          tell_visit(page_text.empty() ? VisitOutcome::empty : VisitOutcome::duplicate_content, &fetched.details,
                     bytes);
          break;
        }
        tell_visit(VisitOutcome::listed, &fetched.details, bytes);
        // List the page; here the count is shown before events are pumped.
        host.add_result(walk_.address());
        valid_count_ = wrapping_add(valid_count_, 1);
        host.show_valid_count(valid_count_);
        if (!host.pump_events()) return false;
        // The page's links are visited next, one deeper; beyond the depth
        // limit they are only counted.
        // An observer that needs every address gets the values of the links
        // beyond the limit too; they are visited and counted all the same.
        const bool keep_values = walk_.follows() || (observer_ != nullptr && observer_->needs_every_address());
        walk_.follow_links(link_values(page_text, walk_.attribute(), keep_values));
        break;
      }
    }
  }
}

void CrawlEngine::tell_visit(VisitOutcome outcome, const FetchDetails* fetch, std::size_t bytes) {
  if (observer_ == nullptr) return;
  observer_->on_visit(Visit{walk_.address(), walk_.parent(), walk_.depth(), outcome, fetch, bytes});
}

bool CrawlEngine::count_visit(CrawlHost& host) {
  // Count the visit, show it, let the front end breathe.
  total_count_ = wrapping_add(total_count_, 1);
  host.show_total_count(total_count_);
  return host.pump_events();
}

}  // namespace tovarin
