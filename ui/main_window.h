#pragma once
// The program's one window: the start address and depth boxes, the "Get"
// button, the result list and the two counters under it. A click on 按钮1
// runs a whole crawl inside its handler, with a WindowHost as the crawl's
// host; the host reaches the controls through the operations below.
//
// Thread: made, used and destroyed in the window's thread only.
// Ownership: the window owns its controls. It refers to the engine and to the
// engine's page source, which must outlive it. Closing the window destroys it
// (deleteLater): at once when no crawl runs, otherwise when the crawl's click
// handler returns. Whoever made it holds it through a QPointer and deletes it
// at the end only if it is still there. The same holds while the result list's context menu (or a
// window it opened) is open: the window goes when the menu's handler returns.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "engine/crawl_engine.h"
#include "engine/page_source.h"
#include "engine/text.h"
#include "ui/main_window_controls.h"

namespace tovarin {

class CrawlAnnouncer;
class ReportWindow;
class SpokenNotice;
class VisitReportModel;

// Size of the window, frame and title bar included.
inline constexpr int kWindowWidth = 455;
inline constexpr int kWindowHeight = 367;

// Object name of the message box that says why a crawl broke off.
inline constexpr const char* kCrawlFailedBoxName = "crawl_failed_box";
// Object name of the message box that says why a crawl listed nothing.
inline constexpr const char* kNothingListedBoxName = "nothing_listed_box";

// What that box says for an exception that ended a crawl: "抓取中断：" and a
// short reason, "内存不足" when memory ran out.
QString crawl_failure_text(const std::exception_ptr& error);

// The window keeps its controls to itself: others find them by object name.
// Return on the focused Get presses it, as Space does; Return in the edit
// boxes starts nothing. What assistive technology reads of it: the captions
// label their edit boxes and counters, the list is named 抓取结果, the window
// is a frame, and a crawl's changes and its end are told at a listener's
// pace (ui/crawl_announcer.h).
class MainWindow : public QWidget, private MainWindowControls {
  Q_OBJECT
 public:
  // The shortest time between two pumps of a crawl that handle events; the
  // pumps in between return at once.
  static constexpr std::chrono::milliseconds kPumpInterval{20};

  // Creates the window with its controls, not yet visible, and runs its
  // created event, which loads the engine's download types. `pump_interval`
  // 0 makes every pump of a crawl handle events. `pages` is the page source
  // the engine fetches from (nullptr: one that needs no ending).
  explicit MainWindow(CrawlEngine& engine, std::chrono::milliseconds pump_interval = kPumpInterval,
                      PageSource* pages = nullptr);
  ~MainWindow() override;

  // Runs a whole crawl from the two edit boxes; returns when it has ended.
  // Nothing it throws leaves it: a crawl that throws (no memory, a failure
  // of any of its parts) is ended there, its page source's crawl ended with
  // it (end_crawl), Get comes back, and, while the window is open, a message
  // box (kCrawlFailedBoxName) tells the user why (crawl_failure_text),
  // holding the click handler until it is answered. A crawl that ends with
  // nothing listed, not stopped by the user, is told likewise in a box
  // (kNothingListedBoxName) saying why (start_failure_reason). Otherwise the
  // start and the end are told through the window's spoken notice. While
  // the crawl runs the result list is quiet (ResultList::set_quiet).
  void start_button_clicked();

  // True once the window has been closed; it is gone for the crawl then,
  // even while the object itself still exists.
  bool is_closed() const { return closed_; }
  // True while start_button_clicked runs.
  bool is_crawling() const { return crawling_; }
  std::chrono::milliseconds pump_interval() const { return pump_interval_; }

  // What a crawl's host does to the window. Each acts on its control at once
  // and handles no events, except handle_pending_events.

  // Removes every entry of 列表框1; nothing is selected afterwards.
  void clear_results();
  // Appends `address` to 列表框1; select_newest_result() selects it.
  void append_result(const Text& address);
  // Selects the newest entry of 列表框1 and scrolls to it, if one was
  // appended since the last time.
  void select_newest_result();
  // Shows `n` in 标签5, the entries listed. The counters' accessible names
  // ("有效：N", "总共：N") follow a few times a second, and at the crawl's end.
  void show_valid_count(std::int32_t n);
  // Shows `n` in 标签6, the visits made.
  void show_total_count(std::int32_t n);
  // Enables or greys out 按钮1; greying it out while it has the focus parks
  // the focus in 列表框1, and enabling it gives the focus back unless the
  // user has moved it since.
  void set_start_enabled(bool on);
  // The text of 编辑框1 as GBK.
  Text start_address() const;
  // The text of 编辑框2 as GBK.
  Text depth_text() const;
  // Selects the newest entry, then handles every pending event without
  // waiting; true when the window is still open afterwards (an event may
  // have closed or destroyed it).
  bool handle_pending_events();

  // The report of the last crawl, every visit, filled while it runs.
  VisitReportModel& report() const { return *report_; }
  // Shows the report window (抓取报告), made at its first showing, raised
  // and given the focus.
  void show_report();
  // The report window; nullptr before its first showing.
  ReportWindow* report_window() const { return report_window_; }

  // For tests: runs `hook` with the number of entries listed at the start
  // of each handle_pending_events, inside it; whatever the hook throws is
  // thrown by handle_pending_events, as a failure of the crawl's host (or of
  // the page source's wait hook). Checked once per pump, not per listing.
  // Empty: none.
  void TEST_on_pump(std::function<void(int entries)> hook) { on_pump_ = std::move(hook); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void window_created();
  // After a crawl threw `error`: ends the page source's crawl, brings Get
  // back and, while the window is open, says why in a message box. Throws
  // nothing.
  void crawl_failed(const std::exception_ptr& error);
  // Why the crawl from `address` (as typed) that just ended listed nothing;
  // empty when it listed something or nothing went wrong.
  QString nothing_listed_reason(const Text& address, std::int32_t depth_limit) const;
  // Says `reason` in a message box and waits for it to be answered.
  void tell_nothing_listed(const QString& reason);
  // Runs the handler of the result list's context menu. The menu, the save
  // dialog and the message box wait in event loops of their own, where the
  // window may be closed; it is destroyed only once the handler is done with
  // the list.
  void result_menu_requested(QPoint global_pos, bool from_keyboard);
  // Destroys the closed window once neither a crawl nor a menu handler is
  // running in it.
  void delete_if_closed_and_idle();
  // Once the window manager's frame is known, gives the client area the size
  // that makes frame plus client 455 x 367, and centres the frame again.
  void fit_to_frame();
  void centre_on_primary_screen();

  CrawlEngine& engine_;
  PageSource* const pages_;
  const std::chrono::milliseconds pump_interval_;
  bool closed_ = false;
  bool crawling_ = false;
  // Context-menu handlers running, one nested in another at worst.
  int menus_open_ = 0;
  bool frame_fitted_ = false;
  // Where the focus went when the focused start button was greyed out;
  // nullptr when it did not have the focus.
  QPointer<QWidget> focus_moved_to_;
  std::function<void(int)> on_pump_;
  // Tells assistive technology what crawls change (owned as a child).
  CrawlAnnouncer* announcer_ = nullptr;
  // Messages for a screen reader, whatever has the focus (owned as a child).
  SpokenNotice* notice_ = nullptr;
  // Every visit of the last crawl, told by the engine; its first row is the
  // start visit that says why a crawl listed nothing (owned as a child).
  VisitReportModel* report_ = nullptr;
  // The report's window (owned as a child that is a window of its own).
  ReportWindow* report_window_ = nullptr;
};

}  // namespace tovarin
