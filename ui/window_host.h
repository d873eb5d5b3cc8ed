#pragma once
// The crawl engine's host on the main window: one per crawl, made by the
// click handler of 按钮1 (tests and the window benchmark make their own).
//
// It holds the window through a guard, so every operation stays harmless once
// the window has been closed or destroyed. On a fast network a crawl lists
// and pumps thousands of times a second: pumps handle events at most once
// per pump interval of the window (the others return at once), and the
// newest entry is selected at each pump that handles events and when the
// crawl ends, which is before anything can look at the selection. While a
// fetch keeps the crawl waiting, the page source has the window handle its
// events meanwhile (see WindowCrawl).
//
// Thread: the window's thread only. Ownership: it owns nothing; the window
// may go away under it.

#include <QPointer>
#include <chrono>
#include <cstdint>

#include "engine/crawl_host.h"
#include "engine/text.h"
#include "ui/main_window.h"

namespace tovarin {

class WindowHost final : public CrawlHost {
 public:
  explicit WindowHost(MainWindow* window) : window_(window) {}
  // Selects the newest entry if a listing has not been shown yet; throws
  // nothing, as it also runs while a crawl that threw unwinds.
  ~WindowHost() override;

  void clear_results() override;
  void add_result(const Text& address) override;
  void show_valid_count(std::int32_t n) override;
  void show_total_count(std::int32_t n) override;
  bool pump_events() override;
  void set_start_enabled(bool on) override;
  Text read_start_address() override;
  Text read_depth_text() override;

 private:
  // The window while it is open; nullptr once it has been closed.
  MainWindow* live() const;

  QPointer<MainWindow> window_;
  // When the last pump that handled events began.
  bool pumped_ = false;
  std::chrono::steady_clock::time_point last_pump_;
};

}  // namespace tovarin
