#pragma once
// The window's crawl, put together in one place: the page source that
// fetches side by side once a page is slow, and has the window handle its
// events while a page keeps the crawl waiting; the crawl engine; and the
// main window whose "Get" button runs the crawl (and ends the page source's
// crawl should the crawl throw). The program makes one with the desktop's
// proxy decision; the window's tests and its benchmark make theirs with
// their own fetch options.
//
//   WindowCrawl crawl;                          // the engine; may throw std::bad_alloc
//   MainWindow* window = crawl.open_window();   // may throw std::bad_alloc
//   window->show();
//
// Thread: made, used and destroyed in the window's thread; only the page
// source runs the fetches on threads of its own.
// Ownership: it owns every part, makes them in the order above and destroys
// them in the reverse order: the window (unless it has already destroyed
// itself after being closed), the engine, and the page source (its threads
// and their HTTP sessions end with each crawl).

#include <QPointer>
#include <chrono>
#include <optional>

#include "engine/crawl_engine.h"
#include "engine/fetch_limits.h"
#include "engine/fetch_options.h"
#include "engine/parallel_page_source.h"
#include "ui/main_window.h"

namespace tovarin {

class WindowCrawl {
 public:
  // How often the window handles its events while a fetch keeps the crawl
  // waiting (or the pump interval, if shorter).
  static constexpr std::chrono::milliseconds kWaitPumpInterval{2};

  // Makes the page source, fetching with `options` up to `transfers` pages
  // at once, kept as given (without a number: as tovarin-crawl does without
  // --parallel, transfer_counts), and the engine. `pump_interval` is the window's
  // (MainWindow::pump_interval); while a fetch keeps the crawl waiting the
  // window handles its events every kWaitPumpInterval. Throws std::bad_alloc
  // when there is not enough memory for the engine's tables.
  explicit WindowCrawl(FetchOptions options = {},
                       std::chrono::milliseconds pump_interval = MainWindow::kPumpInterval,
                       std::optional<int> transfers = std::nullopt);
  // Destroys the window if it is still there, then the rest.
  ~WindowCrawl();
  WindowCrawl(const WindowCrawl&) = delete;
  WindowCrawl& operator=(const WindowCrawl&) = delete;

  // Creates the main window on the engine, not yet shown; its created event
  // loads the engine's download types. A window made before is destroyed
  // first. Throws std::bad_alloc when the window cannot be made.
  MainWindow* open_window();
  // The window; nullptr before open_window and once it has been destroyed.
  MainWindow* window() const { return window_.data(); }
  // Destroys the window if it is still there. The program's orderly end
  // calls it before the window system is taken down.
  void destroy_window();

  CrawlEngine& engine() { return engine_; }
  // For tests and benchmarks: the figures of the last crawl's fetches.
  ParallelPageSource& TEST_pages() { return pages_; }

 private:
  const std::chrono::milliseconds pump_interval_;
  ParallelPageSource pages_;
  CrawlEngine engine_;
  QPointer<MainWindow> window_;
};

}  // namespace tovarin
