#include "ui/window_crawl.h"

#include <utility>

#include "engine/page_fetch.h"

namespace tovarin {
namespace {

// Where the window's crawl gets its pages: one HTTP fetch at a time.
std::unique_ptr<PageSource> make_source(FetchOptions options) {
  return std::make_unique<PageFetcher>(std::move(options));
}

}  // namespace

WindowCrawl::WindowCrawl(FetchOptions options, std::chrono::milliseconds pump_interval)
    : pump_interval_(pump_interval),
      source_(make_source(std::move(options))),
      // A fetch that keeps the crawl waiting has the window bring its
      // picture up to date meanwhile; this runs in the window's thread.
      pages_(*source_, pump_interval, [this] {
        if (window_ != nullptr) window_->paint_now();
      }),
      engine_(pages_) {}

WindowCrawl::~WindowCrawl() { destroy_window(); }

MainWindow* WindowCrawl::open_window() {
  destroy_window();
  window_ = new MainWindow(engine_, pump_interval_);
  return window_.data();
}

void WindowCrawl::destroy_window() { delete window_.data(); }

}  // namespace tovarin
