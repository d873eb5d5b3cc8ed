// What the window costs a crawl, side by side with the terminal in one run,
// and what fetching side by side gives the window on a far server.
//
//   window_bench [ROUNDS] [--details [PAGES] | --far]     (defaults: 3 rounds)
//
// --far runs section 2 alone.
//
//  1. Scaling: sites that list 3,000, 30,000 and 90,000 entries, most of
//     them download addresses (listed, never fetched), each served by nginx
//     on port 80 of a loopback address, crawled to depth 2 through the real
//     window (a MainWindow on Qt's xcb platform, on a private Xvfb display,
//     put together as the program does) and by tovarin-crawl, taking turns.
//     Prints the time per entry of both, the window / terminal ratio within
//     each round, and the window's time per entry at each size against that
//     at 3,000.
//  2. Far: a generated web of 1,000 pages over https (nginx with TLS, a
//     certificate from a CA of the benchmark's own, trusted through
//     SSL_CERT_FILE as a user without root would trust it) behind a relay
//     that makes it 20 ms away, crawled through the window as the program
//     fetches and one page at a time, taking turns; pages per second from
//     nginx's GETs.
//  3. With --details, on a tree site of PAGES pages (3000): where the
//     window's time goes (each kind of call timed, paints counted), the list
//     alone growing, what other ways of pumping would cost, and what the
//     side-by-side page source costs the window against fetching in its own
//     thread.
//
// Needs root (ports 80 and 443), /usr/sbin/nginx, /usr/bin/openssl and
// /usr/bin/Xvfb; it starts its own Xvfb on a free display and stops it, and
// its servers, at the end.
//
// In the window the address is typed into 编辑框1 and the depth into 编辑框2
// as key events, and the crawl is started by a mouse press and release on
// 按钮1; it is timed from the press until the click handler returns (the
// whole crawl runs inside it), and the list's entries are then compared with
// the site's. tovarin-crawl runs as a child process and its output is
// compared the same way.

#include <QApplication>
#include <QEvent>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "engine/crawl_engine.h"
#include "engine/curl_global.h"
#include "engine/fetch_limits.h"
#include "engine/page_fetch.h"
#include "tests/support/access_log.h"
#include "tests/support/child_process.h"
#include "tests/support/far_relay.h"
#include "tests/support/generated_site.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/xvfb_display.h"
#include "tests/ui/window_controls.h"
#include "ui/main_window.h"
#include "ui/window_crawl.h"
#include "ui/window_host.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::Clock;
using tovarin::bench::median;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;
using tovarin::test::lines_of;

constexpr const char* kHost = "127.0.84.251";

// Counts the paints of the widgets it watches.
class PaintCounter final : public QObject {
 public:
  int list_paints = 0;
  int other_paints = 0;
  QObject* list_viewport = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++(watched == list_viewport ? list_paints : other_paints);
    return false;
  }
};

// Handles whatever is pending, for at most `limit`, until `done` holds.
template <typename Done>
bool process_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The site is on loopback: every fetch goes direct, whatever the
// environment's proxies.
tovarin::FetchOptions direct_fetches() { return tovarin::FetchOptions{.proxies = tovarin::ProxyRules{}}; }

// Sets an environment variable for the life of the object, then puts back
// what it was.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// Shows `window` and waits until it is on screen; false if it never gets
// there.
bool show_on_screen(tovarin::MainWindow& window) {
  window.show();
  const bool exposed =
      process_until([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }, 5000ms);
  if (!exposed) return false;
  QApplication::processEvents(QEventLoop::AllEvents, 50);
  return true;
}

// The window of `crawl` (put together as the program does), fresh, shown and
// on screen; nullptr if it never got there.
tovarin::MainWindow* shown_window(tovarin::WindowCrawl& crawl) {
  tovarin::MainWindow* window = crawl.open_window();
  return show_on_screen(*window) ? window : nullptr;
}

// The tree site's start address and a depth that reaches all of it, set in
// the window's boxes.
void fill_boxes_for_the_tree(const tovarin::test::WindowControls& c) {
  c.编辑框1->setText(QString::fromStdString(tovarin::test::site_start(kHost)));
  c.编辑框2->setText(QStringLiteral("100000"));
}

struct WindowRun {
  bool ok = false;
  double elapsed = 0;
  std::size_t listed = 0;
  int list_paints = 0;
  int other_paints = 0;
  std::vector<std::string> entries;
  std::string note;
};

std::vector<std::string> listed_entries(const tovarin::MainWindow& window) {
  std::vector<std::string> entries;
  const tovarin::ResultList* list = tovarin::test::controls_of(&window).列表框1;
  const int n = list->count();
  for (int i = 0; i < n; ++i) {
    const tovarin::Text text = list->entry_text(i);
    entries.emplace_back(text.data(), text.size());
  }
  return entries;
}

// One crawl of `site` from `start` to `depth`, started with a click in a
// fresh window of a WindowCrawl with `options` and `transfers`.
WindowRun crawl_in_window(const tovarin::test::GeneratedSite& site, const std::string& start, const char* depth,
                          tovarin::FetchOptions options = direct_fetches(),
                          std::optional<int> transfers = std::nullopt) {
  WindowRun run;
  tovarin::WindowCrawl crawl(std::move(options), tovarin::MainWindow::kPumpInterval, transfers);
  tovarin::MainWindow* window = shown_window(crawl);
  if (!window) {
    run.note = "the window never became exposed";
    return run;
  }
  const tovarin::test::WindowControls c = tovarin::test::controls_of(window);
  // Typed as key presses and releases, as a user would.
  c.编辑框1->setFocus(Qt::MouseFocusReason);
  QTest::keyClicks(c.编辑框1, QString::fromStdString(start));
  c.编辑框2->setFocus(Qt::MouseFocusReason);
  c.编辑框2->selectAll();
  QTest::keyClicks(c.编辑框2, QString::fromUtf8(depth));
  if (c.编辑框1->text().toStdString() != start || c.编辑框2->text() != QString::fromUtf8(depth)) {
    run.note = "typing did not reach the edit boxes";
    return run;
  }
  PaintCounter paints;
  paints.list_viewport = c.列表框1->viewport();
  for (QWidget* w : {static_cast<QWidget*>(window), c.列表框1->viewport(),
                     static_cast<QWidget*>(c.标签5), static_cast<QWidget*>(c.标签6),
                     static_cast<QWidget*>(c.按钮1)}) {
    w->installEventFilter(&paints);
  }

  const auto started = Clock::now();
  // The release of the button runs its click handler, and the whole crawl.
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  run.elapsed = seconds(Clock::now() - started);

  run.list_paints = paints.list_paints;
  run.other_paints = paints.other_paints;
  const std::vector<std::string> entries = listed_entries(*window);
  run.listed = entries.size();
  run.entries = entries;
  run.ok = !window->is_crawling() && (site.listed.empty() || entries == site.listed) &&
           c.标签5->text() == QString::number(static_cast<qulonglong>(entries.size()));
  if (!run.ok) run.note = "the list does not hold exactly the site's entries";
  return run;
}

// A host that forwards every call to the window's own host and times it by
// kind; the rest of the crawl's time is the engine's own (fetching, keys,
// link extraction).
class TimingHost final : public tovarin::CrawlHost {
 public:
  explicit TimingHost(tovarin::MainWindow* window) : inner_(window) {}

  double add_result_s = 0, counters_s = 0, pump_s = 0, other_s = 0;
  long add_results = 0, counter_updates = 0, pumps = 0, busy_pumps = 0;

  void clear_results() override { timed(other_s, [&] { inner_.clear_results(); }); }
  void add_result(const tovarin::Text& a) override {
    ++add_results;
    timed(add_result_s, [&] { inner_.add_result(a); });
  }
  void show_valid_count(std::int32_t n) override {
    ++counter_updates;
    timed(counters_s, [&] { inner_.show_valid_count(n); });
  }
  void show_total_count(std::int32_t n) override {
    ++counter_updates;
    timed(counters_s, [&] { inner_.show_total_count(n); });
  }
  bool pump_events() override {
    ++pumps;
    bool alive = true;
    const double before = pump_s;
    timed(pump_s, [&] { alive = inner_.pump_events(); });
    if (pump_s - before > 100e-6) ++busy_pumps;
    return alive;
  }
  void set_start_enabled(bool on) override { timed(other_s, [&] { inner_.set_start_enabled(on); }); }
  tovarin::Text read_start_address() override { return inner_.read_start_address(); }
  tovarin::Text read_depth_text() override { return inner_.read_depth_text(); }

 private:
  template <typename F>
  void timed(double& into, F f) {
    const auto start = Clock::now();
    f();
    into += seconds(Clock::now() - start);
  }
  tovarin::WindowHost inner_;
};

void breakdown(const tovarin::test::GeneratedSite& site, double terminal_best) {
  tovarin::WindowCrawl crawl(direct_fetches());
  tovarin::MainWindow* window = shown_window(crawl);
  if (!window) return;
  const tovarin::test::WindowControls c = tovarin::test::controls_of(window);
  fill_boxes_for_the_tree(c);
  PaintCounter paints;
  paints.list_viewport = c.列表框1->viewport();
  c.列表框1->viewport()->installEventFilter(&paints);
  TimingHost host(window);
  const auto start = Clock::now();
  crawl.engine().start_crawl(host);
  const double total = seconds(Clock::now() - start);
  const double window_s = host.add_result_s + host.counters_s + host.pump_s + host.other_s;
  const bool same = listed_entries(*window) == site.listed;
  std::printf("\nwhere the window's time goes (one more crawl through the shown window, calls timed; %s):\n",
              same ? "listed every page" : "MISMATCH");
  std::printf("  whole crawl         %7.3f s\n", total);
  std::printf("  add_result          %7.3f s  %6ld calls  %6.1f us each (append, select, scroll to it)\n",
              host.add_result_s, host.add_results, 1e6 * host.add_result_s / std::max(1L, host.add_results));
  std::printf("  counters            %7.3f s  %6ld calls  %6.1f us each (标签5/标签6 setText)\n", host.counters_s,
              host.counter_updates, 1e6 * host.counters_s / std::max(1L, host.counter_updates));
  std::printf("  pump_events         %7.3f s  %6ld calls  %6.1f us each, %ld of them over 100 us; list paints %d\n",
              host.pump_s, host.pumps, 1e6 * host.pump_s / std::max(1L, host.pumps), host.busy_pumps,
              paints.list_paints);
  std::printf("  other window calls  %7.3f s\n", host.other_s);
  std::printf("  the rest (engine)   %7.3f s  (tovarin-crawl's best whole run: %.3f s)\n", total - window_s,
              terminal_best);
}

// The list alone, in a shown window and without any pumping: `count`
// entries appended in three ways, each timed over its first and last thirds,
// to tell the cost of appending from that of selecting and scrolling and to
// show whether it grows with the list.
void list_growth(std::size_t count) {
  tovarin::WindowCrawl crawl(direct_fetches());
  tovarin::MainWindow* window = shown_window(crawl);
  if (!window) return;
  const tovarin::test::WindowControls c = tovarin::test::controls_of(window);
  tovarin::ResultList* list = c.列表框1;
  std::printf("\nthe list alone, %zu entries appended without pumping (us per entry, first third / last third):\n",
              count);
  const char* names[] = {"addItem", "addItem + setCurrentItem", "append_and_select (+ scrollToItem)",
                         "append_and_select, Batched layout mode"};
  for (int way = 0; way < 4; ++way) {
    list->clear();
    if (way == 3) list->setLayoutMode(QListView::Batched);
    QApplication::processEvents();
    double first = 0, last = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string text = "http://" + std::string(kHost) + "/p/" + std::to_string(i) + ".html";
      const auto start = Clock::now();
      if (way >= 2) {
        list->append_and_select(tovarin::Text(text));
      } else {
        list->addItem(QString::fromStdString(text));
        if (way == 1) list->setCurrentItem(list->item(list->count() - 1), QItemSelectionModel::ClearAndSelect);
      }
      const double took = seconds(Clock::now() - start);
      if (i < count / 3) first += took;
      if (i >= count - count / 3) last += took;
    }
    const double third = static_cast<double>(std::max<std::size_t>(1, count / 3));
    std::printf("  %-36s %7.1f / %7.1f\n", names[way], 1e6 * first / third, 1e6 * last / third);
  }
}

// The crawl through the shown window, with pumping limited to once per
// `interval` and the newest entry selected and scrolled to only then: what
// the window would cost with its repaints and list work so batched.
class BatchingHost final : public tovarin::CrawlHost {
 public:
  BatchingHost(tovarin::MainWindow* window, std::chrono::milliseconds interval, bool batch_select)
      : list_(tovarin::test::controls_of(window).列表框1), inner_(window), interval_(interval), batch_select_(batch_select) {}
  long real_pumps = 0;

  void clear_results() override { inner_.clear_results(); }
  void add_result(const tovarin::Text& a) override {
    if (!batch_select_) return inner_.add_result(a);
    auto* entry = new QListWidgetItem(QString::fromStdString(std::string(a)));
    entry->setData(Qt::UserRole, QByteArray(a.data(), static_cast<qsizetype>(a.size())));
    list_->addItem(entry);
    pending_select_ = true;
  }
  void show_valid_count(std::int32_t n) override { inner_.show_valid_count(n); }
  void show_total_count(std::int32_t n) override { inner_.show_total_count(n); }
  bool pump_events() override {
    const auto now = Clock::now();
    if (now - last_ < interval_) return true;
    last_ = now;
    ++real_pumps;
    flush_select();
    return inner_.pump_events();
  }
  void set_start_enabled(bool on) override {
    flush_select();
    inner_.set_start_enabled(on);
  }
  tovarin::Text read_start_address() override { return inner_.read_start_address(); }
  tovarin::Text read_depth_text() override { return inner_.read_depth_text(); }

 private:
  void flush_select() {
    if (!pending_select_) return;
    pending_select_ = false;
    QListWidget* list = list_;
    QListWidgetItem* newest = list->item(list->count() - 1);
    list->setCurrentItem(newest, QItemSelectionModel::ClearAndSelect);
    list->scrollToItem(newest, QAbstractItemView::EnsureVisible);
  }
  QListWidget* list_;
  tovarin::WindowHost inner_;
  std::chrono::milliseconds interval_;
  bool batch_select_;
  bool pending_select_ = false;
  Clock::time_point last_{};
};

void what_if(const tovarin::test::GeneratedSite& site, double terminal_best) {
  std::printf("\nwhat if (the same crawl through the shown window, changed only in this benchmark's host):\n");
  struct Variant {
    const char* name;
    std::chrono::milliseconds interval;
    bool batch_select;
    bool batched_layout;
  };
  const Variant variants[] = {
      {"pump every call, select/scroll batched", 0ms, true, false},
      {"pump every call, list in Batched layout mode", 0ms, false, true},
      {"pump at most every 20 ms", 20ms, false, false},
      {"pump at most every 20 ms, Batched layout mode", 20ms, false, true},
      {"pump at most every 20 ms, select/scroll batched", 20ms, true, false},
      {"pump at most every 50 ms, select/scroll batched", 50ms, true, false},
  };
  for (const Variant& v : variants) {
    tovarin::WindowCrawl crawl(direct_fetches());
    tovarin::MainWindow* window = shown_window(crawl);
    if (!window) return;
    const tovarin::test::WindowControls c = tovarin::test::controls_of(window);
    fill_boxes_for_the_tree(c);
    if (v.batched_layout) c.列表框1->setLayoutMode(QListView::Batched);
    BatchingHost host(window, v.interval, v.batch_select);
    const auto start = Clock::now();
    crawl.engine().start_crawl(host);
    const double total = seconds(Clock::now() - start);
    const bool same = listed_entries(*window) == site.listed && c.列表框1->currentRow() == c.列表框1->count() - 1;
    std::printf("  %-48s %.3f s  %+6.1f %% over tovarin-crawl's best  %ld pumps  %s\n", v.name, total,
                100 * (total / terminal_best - 1), host.real_pumps, same ? "ok" : "MISMATCH");
  }
}

}  // namespace

// What the side-by-side page source costs the window on a fast server: the
// same crawl through the shown window, put together as the program does and
// with the engine fetching straight from a fetcher in the window's thread,
// taking turns for `rounds` rounds.
void page_source_cost(const tovarin::test::GeneratedSite& site, int rounds) {
  std::vector<double> program, direct;
  bool same = true;
  // One crawl through `window`, started with a click; its time.
  const auto click_crawl = [&](tovarin::MainWindow& window) {
    const tovarin::test::WindowControls c = tovarin::test::controls_of(&window);
    fill_boxes_for_the_tree(c);
    const auto start = Clock::now();
    QTest::mouseClick(c.按钮1, Qt::LeftButton);
    const double elapsed = seconds(Clock::now() - start);
    same = same && listed_entries(window) == site.listed;
    return elapsed;
  };
  for (int round = 0; round < 2 * rounds; ++round) {
    if (round % 2 == 0) {
      tovarin::WindowCrawl crawl(direct_fetches());
      tovarin::MainWindow* window = shown_window(crawl);
      if (window == nullptr) return;
      program.push_back(click_crawl(*window));
    } else {
      tovarin::PageFetcher fetcher{direct_fetches()};
      tovarin::CrawlEngine engine(fetcher);
      auto window = std::make_unique<tovarin::MainWindow>(engine);
      if (!show_on_screen(*window)) return;
      direct.push_back(click_crawl(*window));
    }
  }
  std::printf("\nthe side-by-side page source in the window (%d rounds each, taking turns; %s):\n", rounds,
              same ? "listed every page" : "MISMATCH");
  std::printf("  as the program fetches                 %.3f s median\n", median(program));
  std::printf("  the engine fetching in its own thread  %.3f s median\n", median(direct));
  std::printf("  the page source adds  %+.1f %% (median)\n", 100 * (median(program) / median(direct) - 1));
}

// The window and tovarin-crawl taking turns on one site for `rounds` rounds:
// the times of each, and whether both listed exactly the site's entries.
struct Turns {
  std::vector<double> window, terminal;
  bool ok = true;
};

Turns window_and_terminal(const tovarin::test::GeneratedSite& site, const std::string& start, const char* depth,
                          int rounds) {
  Turns turns;
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t turn = 0; turn < 2; ++turn) {
      if (tovarin::bench::client_in_turn(round, turn, 2) == 0) {
        const WindowRun run = crawl_in_window(site, start, depth);
        turns.ok = turns.ok && run.ok;
        turns.window.push_back(run.elapsed);
        std::printf("    round %d  window         %.3f s  listed %zu  %s %s\n", round, run.elapsed, run.listed,
                    run.ok ? "ok" : "MISMATCH", run.note.c_str());
      } else {
        const ChildResult r = tovarin::test::run_child({TOVARIN_CRAWL_BINARY, start, depth}, 900s);
        const bool ok = !r.timed_out && r.exit_code == 0 && lines_of(r.out) == site.listed;
        turns.ok = turns.ok && ok;
        turns.terminal.push_back(seconds(r.elapsed));
        std::printf("    round %d  tovarin-crawl  %.3f s  listed %zu  %s\n", round, seconds(r.elapsed),
                    lines_of(r.out).size(), ok ? "ok" : "MISMATCH");
      }
      std::fflush(stdout);
    }
  }
  return turns;
}

// Per-round ratios a[i] / b[i].
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// Section 1: the window against the terminal on sites of growing size.
bool scaling(int rounds) {
  bool all_ok = true;
  struct Size {
    std::size_t entries;
    double window_us = 0, terminal_us = 0;
    tovarin::bench::Spread ratio;
  };
  std::vector<Size> sizes(3);
  sizes[0].entries = 3000;
  sizes[1].entries = 30000;
  sizes[2].entries = 90000;
  std::printf("1. sites listing 3,000 to 90,000 entries (pages of 1,000 download links), depth 2:\n");
  for (Size& size : sizes) {
    tovarin::test::TempDir root;
    const tovarin::test::GeneratedSite site = tovarin::test::write_download_site(root.path(), kHost, size.entries);
    tovarin::test::NginxServer nginx(root.path(), kHost);
    const std::string start = tovarin::test::site_start(kHost);
    std::printf("  %zu entries (%zu pages fetched):\n", site.listed.size(), site.targets.size());
    // Warm nginx and the page cache with one unmeasured terminal crawl.
    tovarin::test::run_child({TOVARIN_CRAWL_BINARY, start, "2"}, 600s);
    const Turns turns = window_and_terminal(site, start, "2", rounds);
    all_ok = all_ok && turns.ok;
    const double n = static_cast<double>(site.listed.size());
    size.window_us = 1e6 * median(turns.window) / n;
    size.terminal_us = 1e6 * median(turns.terminal) / n;
    size.ratio = tovarin::bench::spread_of(ratios(turns.window, turns.terminal));
  }
  std::printf("\n  entries   window us/entry   terminal us/entry   window / terminal (per round)       "
              "window us/entry against 3,000\n");
  for (const Size& size : sizes) {
    std::printf("  %7zu   %15.2f   %17.2f   min %.2f  median %.2f  max %.2f   %.2f\n", size.entries, size.window_us,
                size.terminal_us, size.ratio.min, size.ratio.median, size.ratio.max,
                size.window_us / sizes.front().window_us);
  }
  std::printf("  goals: window / terminal median <= 1.20 at every size; window us/entry at 90,000 <= 1.20 x that "
              "at 3,000\n");
  return all_ok;
}

// Section 2: the window on a far https server, as the program fetches and
// one page at a time.
bool far_server(int rounds) {
  constexpr const char* kNginxHost = "127.0.84.214";
  constexpr const char* kRelayHost = "127.0.84.215";
  constexpr auto kOneWay = 10ms;
  constexpr std::size_t kPages = 1000;
  constexpr const char* kDepth = "4";

  // The CA trusted as a user without root trusts one: the system's bundle
  // and the CA in one file named by SSL_CERT_FILE, which the window's
  // fetches (the program's options: no CA file of their own) read as the
  // system's store at their first TLS connection, after this.
  tovarin::test::TestCertificateAuthority ca;
  const tovarin::test::IssuedCertificate certificate = ca.issue("far", {}, {kNginxHost, kRelayHost});
  tovarin::test::TempDir work;
  const std::string bundle =
      work.write("ca-bundle.pem", tovarin::test::read_file("/etc/ssl/certs/ca-certificates.crt") + "\n" +
                                      tovarin::test::read_file(ca.ca_file()))
          .string();
  const ScopedEnvironment trust("SSL_CERT_FILE", bundle);

  // The relative web: links "/NAME" that the crawl appends to the page's
  // address, every address answered by its last segment.
  tovarin::test::TempDir root;
  tovarin::test::make_relative_web_site(
      [&](const std::string& target, const std::string& body) {
        root.write(target == "/" ? "index.html" : target.substr(1), body);
      },
      kPages, 8, 2026);
  tovarin::test::NginxServer nginx(
      root.path(), kNginxHost,
      {.tls_cert_file = certificate.cert_file, .tls_key_file = certificate.key_file, .by_last_segment = true});
  tovarin::test::FarRelay relay(kRelayHost, 443, kNginxHost, 443, kOneWay);
  const std::string start = std::string("https://") + kRelayHost + "/";
  std::printf("\n2. a web of 1,000 pages over https behind a far relay (a round trip of %lld ms), nginx with TLS, "
              "depth %s, the CA trusted through SSL_CERT_FILE:\n",
              static_cast<long long>(2 * kOneWay.count()), kDepth);

  // The GET requests nginx served during `crawl`, and the most connections
  // the crawl held open at once.
  struct Served {
    std::size_t gets = 0;
    std::size_t peak = 0;
  };
  const auto served_during = [&](const auto& crawl) {
    const auto all_closed = [](const tovarin::test::FarRelay::Counts& c) { return c.open == 0; };
    relay.wait_for_counts(all_closed, 10s);
    relay.reset_peak();
    const std::size_t mark = nginx.request_count();
    crawl();
    // The crawl's connections reach the relay's counters a moment after it.
    relay.wait_for_counts(all_closed, 10s);
    Served served{0, relay.peak_connections()};
    for (const tovarin::test::AccessLogEntry& entry : nginx.access_log_since(mark)) {
      if (entry.method == "GET") ++served.gets;
    }
    return served;
  };

  std::vector<double> program, one_at_a_time, program_rate, one_rate;
  bool same = true;
  const tovarin::test::GeneratedSite any{};  // the listing is compared between the two
  for (int round = 1; round <= rounds; ++round) {
    WindowRun runs[2];
    Served served[2];
    for (std::size_t turn = 0; turn < 2; ++turn) {
      const std::size_t i = tovarin::bench::client_in_turn(round, turn, 2);
      served[i] = served_during([&] {
        runs[i] = crawl_in_window(any, start, kDepth, direct_fetches(), i == 0 ? std::nullopt : std::optional<int>(1));
      });
    }
    program.push_back(runs[0].elapsed);
    one_at_a_time.push_back(runs[1].elapsed);
    program_rate.push_back(static_cast<double>(served[0].gets) / runs[0].elapsed);
    one_rate.push_back(static_cast<double>(served[1].gets) / runs[1].elapsed);
    // More than the start page listed: the fetches trusted the CA.
    const bool ok = runs[0].ok && runs[1].ok && runs[0].entries == runs[1].entries && runs[0].listed > 1 &&
                    served[0].gets == served[1].gets;
    same = same && ok;
    std::printf("    round %d  as the program fetches %.3f s (%.1f pages/s, peak %zu connections)  one page at a "
                "time %.3f s (%.1f pages/s, peak %zu)  listed %zu  GETs %zu / %zu  %s\n",
                round, runs[0].elapsed, program_rate.back(), served[0].peak, runs[1].elapsed, one_rate.back(),
                served[1].peak, runs[0].listed, served[0].gets, served[1].gets, ok ? "same listing" : "DIFFERENT");
    std::fflush(stdout);
  }
  tovarin::bench::print_spread("as the program fetches", 32, tovarin::bench::spread_of(program), "%7.3f s");
  tovarin::bench::print_spread("one page at a time", 32, tovarin::bench::spread_of(one_at_a_time), "%7.3f s");
  tovarin::bench::print_spread("as the program, pages/s", 32, tovarin::bench::spread_of(program_rate), "%7.1f");
  tovarin::bench::print_spread("one at a time, pages/s", 32, tovarin::bench::spread_of(one_rate), "%7.1f");
  tovarin::bench::print_spread("as the program / one at a time", 32,
                               tovarin::bench::spread_of(ratios(program_rate, one_rate)), "%7.3f",
                               "(pages/s, per round; goal: median >= 5)");
  return same;
}

// Section 3: where the window's time goes, on a tree site.
bool details(std::size_t pages, int rounds) {
  tovarin::test::TempDir root;
  const tovarin::test::GeneratedSite site = tovarin::test::write_tree_site(root.path(), kHost, pages, 8);
  tovarin::test::NginxServer nginx(root.path(), kHost);
  const std::string start = tovarin::test::site_start(kHost);
  std::printf("\n3. details on a tree of %zu pages (fanout 8, a link home on every page):\n", pages);
  const Turns turns = window_and_terminal(site, start, "100000", rounds);
  const double terminal_best = *std::min_element(turns.terminal.begin(), turns.terminal.end());
  breakdown(site, terminal_best);
  list_growth(site.listed.size());
  what_if(site, terminal_best);
  page_source_cost(site, rounds);
  return turns.ok;
}

int benchmark_main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool with_details = argc > 2 && std::string(argv[2]) == "--details";
  const bool far_only = argc == 3 && std::string(argv[2]) == "--far";
  const std::size_t detail_pages = with_details && argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3000;
  if (rounds < 1 || rounds > 50 || (argc > 2 && !with_details && !far_only) || detail_pages < 1 ||
      detail_pages > 90000) {
    std::fprintf(stderr, "usage: %s [ROUNDS (1..50)] [--details [PAGES (1..90000)] | --far]\n", argv[0]);
    return 2;
  }

  tovarin::test::XvfbDisplay display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  tovarin::test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::printf("display %s (Xvfb), Qt platform xcb, %d rounds\n\n", display.name().c_str(), rounds);

  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    std::fprintf(stderr, "Qt platform is %s, not xcb\n", qPrintable(QGuiApplication::platformName()));
    return 1;
  }
  bool all_ok = far_only || scaling(rounds);
  all_ok = far_server(rounds) && all_ok;
  if (with_details) all_ok = details(detail_pages, rounds) && all_ok;
  if (!all_ok) std::printf("\nWARNING: a crawl did not list what it should (see MISMATCH or DIFFERENT above)\n");
  return all_ok ? 0 : 1;
}

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argv[0]);
  return tovarin::bench::run_benchmark(benchmark_main, argc, argv);
}
