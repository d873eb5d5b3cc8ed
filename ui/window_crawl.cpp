#include "ui/window_crawl.h"

#include <algorithm>
#include <utility>

namespace tovarin {

WindowCrawl::WindowCrawl(FetchOptions options, std::chrono::milliseconds pump_interval,
                         std::optional<int> transfers)
    : pump_interval_(pump_interval),
      // While a fetch keeps the crawl waiting, the window handles its events
      // as a pump would, in the window's thread: it repaints, takes input
      // and can be closed, which ends every transfer at once. The crawl only
      // waits then, so the window answers often: a screen reader asks it a
      // handful of questions for each event it hears, and would otherwise
      // wait a pump interval for each answer.
      pages_({.transfers = transfer_counts(transfers),
              .fetch = std::move(options),
              .hook = [this] { return window_ != nullptr && window_->handle_pending_events(); },
              .hook_interval = std::min(pump_interval, kWaitPumpInterval)}),
      engine_(pages_) {}

WindowCrawl::~WindowCrawl() { destroy_window(); }

MainWindow* WindowCrawl::open_window() {
  destroy_window();
  window_ = new MainWindow(engine_, pump_interval_, &pages_);
  return window_.data();
}

void WindowCrawl::destroy_window() { delete window_.data(); }

}  // namespace tovarin
