// What the report of every visit costs the window on a crawl of about
// 100,000 visits.
//
//   report_window_bench [ENTRIES] [ROUNDS]   (defaults: 100000 entries, 3 rounds)
//
// A site of ENTRIES download links on pages of 1,000 (listed, never
// fetched: nearly every visit is one the report must hold), served by nginx
// on port 80 of a loopback address, crawled to depth 2 by a MainWindow on
// Qt's offscreen platform, taking turns: with the report window open on
// the screen (the table filling as the crawl runs), with the report kept
// but its window closed, and with the report left out (the engine told no
// visit). Prints the crawl times, the longest
// time the window went without handling its events, the report's memory
// (its own estimate and the growth of the resident size), and the time to
// sort the whole table, filter it and make its CSV and JSON Lines.
//
// Needs root (port 80) and /usr/sbin/nginx.

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "engine/crawl_engine.h"
#include "engine/curl_global.h"
#include "engine/page_fetch.h"
#include "tests/support/generated_site.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/window_controls.h"
#include "ui/main_window.h"
#include "ui/report_window.h"
#include "ui/visit_report_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovarin::bench::median;
using tovarin::bench::seconds;

// The process's resident size in KiB, from /proc/self/status.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Crawl {
  double seconds = 0;
  double longest_gap_ms = 0;  // between two turns of the window's events
  int visits = 0;
  long resident_growth_kib = 0;
  std::size_t report_bytes = 0;
};

enum class Mode { no_report, report_closed, report_open };

// One crawl of `start` to depth 2 in a fresh window: without the report,
// with it kept but its window closed, or with its window open.
Crawl crawl_once(const std::string& start, Mode mode, bool keep_window, std::unique_ptr<tovarin::MainWindow>* kept,
                 tovarin::CrawlEngine& engine) {
  auto window = std::make_unique<tovarin::MainWindow>(engine);
  if (mode == Mode::no_report) engine.set_visit_observer(nullptr);
  window->show();
  if (mode == Mode::report_open) window->show_report();
  QApplication::processEvents();
  const tovarin::test::WindowControls c = tovarin::test::controls_of(window.get());
  c.编辑框1->setText(QString::fromStdString(start));
  c.编辑框2->setText(QStringLiteral("2"));
  // A timer that should fire every 10 ms: the gaps between its firings are
  // how long the window went without handling events.
  Crawl out;
  QElapsedTimer since_last;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    out.longest_gap_ms = std::max(out.longest_gap_ms, static_cast<double>(since_last.nsecsElapsed()) / 1e6);
    since_last.restart();
  });
  ticker.start(10);
  const long before = resident_kib();
  since_last.start();
  const auto begin = Clock::now();
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  out.seconds = seconds(Clock::now() - begin);
  ticker.stop();
  QApplication::processEvents();
  out.resident_growth_kib = resident_kib() - before;
  out.visits = c.标签6->text().toInt() - 1;
  out.report_bytes = window->report().memory_bytes();
  if (keep_window) *kept = std::move(window);
  return out;
}

template <typename F>
double time_of(F&& run) {
  const auto begin = Clock::now();
  run();
  return seconds(Clock::now() - begin);
}

int benchmark_main(int argc, char** argv) {
  const long entries = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (entries < 1000 || entries > 1000000 || rounds < 1 || rounds > 20) {
    std::fprintf(stderr, "usage: %s [ENTRIES (1000..1000000)] [ROUNDS (1..20)]\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);

  const char* host = tovarin::test::kBenchSiteHost;
  tovarin::test::TempDir root;
  const tovarin::test::GeneratedSite site =
      tovarin::test::write_download_site(root.path(), host, static_cast<std::size_t>(entries));
  tovarin::test::NginxServer nginx(root.path(), host, {.access_log = false});
  const std::string start = tovarin::test::site_start(host);

  tovarin::PageFetcher fetcher{tovarin::FetchOptions{.proxies = tovarin::ProxyRules{}}};
  tovarin::CrawlEngine engine(fetcher);
  std::vector<double> times[3];
  std::vector<Crawl> reported;
  std::unique_ptr<tovarin::MainWindow> last;
  // One crawl warms nginx and the page cache; its growth of the resident
  // size is the one figure of memory the process's own heap does not hide
  // (later crawls reuse what earlier ones freed).
  const Crawl first = crawl_once(start, Mode::report_open, false, nullptr, engine);
  for (int round = 0; round < rounds; ++round) {
    // Taking turns, in forward order in even rounds and backward in odd ones.
    for (int turn = 0; turn < 3; ++turn) {
      const auto mode = static_cast<Mode>(round % 2 == 0 ? turn : 2 - turn);
      const bool keep = mode == Mode::report_open && round == rounds - 1;
      const Crawl crawl = crawl_once(start, mode, keep, &last, engine);
      times[static_cast<int>(mode)].push_back(crawl.seconds);
      if (mode == Mode::report_open) reported.push_back(crawl);
    }
  }
  const std::vector<double>& with_report = times[static_cast<int>(Mode::report_open)];
  const std::vector<double>& without_report = times[static_cast<int>(Mode::no_report)];
  const Crawl& one = reported.back();
  std::printf("a site of %zu listed entries, crawled to depth 2 in the window (offscreen), %d rounds\n",
              site.listed.size(), rounds);
  std::printf("  visits per crawl                         %d\n", one.visits);
  std::printf("  crawl with the report window open        %.3f s median\n", median(with_report));
  std::printf("  crawl with the report, its window closed  %.3f s median\n",
              median(times[static_cast<int>(Mode::report_closed)]));
  std::printf("  crawl without the report                 %.3f s median\n", median(without_report));
  std::printf("  the report adds                          %+.1f %% (median)\n",
              100 * (median(with_report) / median(without_report) - 1));
  double longest_gap = 0;
  for (const Crawl& c : reported) longest_gap = std::max(longest_gap, c.longest_gap_ms);
  std::printf("  longest time without handling events     %.1f ms (report open, any round)\n", longest_gap);
  std::printf("  report's memory (its estimate)           %.1f MiB, %.0f bytes per visit\n",
              static_cast<double>(one.report_bytes) / (1024.0 * 1024.0),
              static_cast<double>(one.report_bytes) / std::max(1, one.visits));
  std::printf("  resident size grew during the first crawl %.1f MiB (report, list, table and all)\n",
              static_cast<double>(first.resident_growth_kib) / 1024.0);

  // What the user does with the whole table afterwards.
  tovarin::ReportWindow& report = *last->report_window();
  QTableView& table = *report.table();
  std::printf("  sort the table by 状态                    %.3f s\n",
              time_of([&] { table.sortByColumn(4, Qt::DescendingOrder); }));
  std::printf("  sort the table by 地址                    %.3f s\n",
              time_of([&] { table.sortByColumn(0, Qt::AscendingOrder); }));
  std::printf("  只显示问题 on and off                      %.3f s\n", time_of([&] {
                report.problems_only()->click();
                report.problems_only()->click();
              }));
  std::size_t csv_bytes = 0, json_bytes = 0;
  std::printf("  make the CSV                              %.3f s",
              time_of([&] { csv_bytes = static_cast<std::size_t>(last->report().csv().size()); }));
  std::printf(" (%.1f MiB)\n", static_cast<double>(csv_bytes) / (1024.0 * 1024.0));
  std::printf("  make the JSON Lines                       %.3f s",
              time_of([&] { json_bytes = static_cast<std::size_t>(last->report().json_lines().size()); }));
  std::printf(" (%.1f MiB)\n", static_cast<double>(json_bytes) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argv[0]);
  return tovarin::bench::run_benchmark(benchmark_main, argc, argv);
}
