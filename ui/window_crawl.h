#pragma once
// The window's crawl, put together in one place: where its pages come from,
// the page source that fetches them on a thread of its own and has the
// window paint while one is slow, the crawl engine, and the main window whose
// "Get" button runs the crawl. The program makes one with the default fetch
// options; the window's tests and its benchmark make theirs with their own.
//
//   WindowCrawl crawl;                          // the engine; may throw std::bad_alloc
//   MainWindow* window = crawl.open_window();   // may throw std::bad_alloc
//   window->show();
//
// Thread: made, used and destroyed in the window's thread; only the page
// source runs the fetches on a thread of its own.
// Ownership: it owns every part, makes them in the order above and destroys
// them in the reverse order: the window (unless it has already destroyed
// itself after being closed), the engine, the page source (its thread ends),
// and last where the pages come from (the HTTP session closes).

#include <QPointer>
#include <chrono>
#include <memory>

#include "engine/crawl_engine.h"
#include "engine/fetch_options.h"
#include "engine/page_source.h"
#include "ui/main_window.h"
#include "ui/watched_page_source.h"

namespace tovarin {

class WindowCrawl {
 public:
  // Makes the page source, fetching with `options`, and the engine.
  // `pump_interval` is the window's (MainWindow::pump_interval) and also how
  // long a fetch may take before the window paints. Throws std::bad_alloc
  // when there is not enough memory for the engine's tables.
  explicit WindowCrawl(FetchOptions options = {},
                       std::chrono::milliseconds pump_interval = MainWindow::kPumpInterval);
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

 private:
  const std::chrono::milliseconds pump_interval_;
  // Where the pages come from; fetched by pages_'s thread.
  const std::unique_ptr<PageSource> source_;
  // What the engine fetches from: source_ on a thread of its own.
  WatchedPageSource pages_;
  CrawlEngine engine_;
  QPointer<MainWindow> window_;
};

}  // namespace tovarin
