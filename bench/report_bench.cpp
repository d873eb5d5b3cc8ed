// The cost of tovarin-crawl's report of every visit: the same crawl of a
// loopback site with and without --report FILE, one page at a time and with
// the default fetches side by side, in one run.
//
//   report_bench [PAGES] [ROUNDS] [DEPTH]   (defaults: 3000 pages, 9 rounds, depth 4)
//
// Needs root (nginx binds port 80) and /usr/sbin/nginx. The site is a plain
// web of pages (each linking to 1 to 16 others), so that many of a crawl's
// visits are duplicates and, at the depth limit, visits the report must
// name though the crawl only counts them. The clients take turns within
// each round, in forward order in odd rounds and backward in even ones;
// the ratio with/without the report is taken within each round. Each run
// is checked: the same listing, counters and requests with the report as
// without, and one report line per counted visit.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::seconds;

constexpr const char* kHost = "127.0.84.252";

struct Client {
  const char* name;
  std::vector<std::string> options;
  bool reports;
};

// The processor time a child took, in user and system mode together.
double cpu_seconds(const rusage& usage) {
  const auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The number after "总共：" in the counter line; 0 without one.
std::size_t total_count(const std::string& err) {
  const std::string label = "总共：";
  const std::size_t at = err.find(label);
  return at == std::string::npos ? 0 : std::strtoul(err.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string depth = argc > 3 ? argv[3] : "4";
  if (pages < 1 || pages > 50000 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [PAGES (1..50000)] [ROUNDS] [DEPTH]\n", argv[0]);
    return 2;
  }
  tovarin::test::TempDir scratch;
  const std::string report = (scratch.path() / "report.jsonl").string();
  const std::vector<Client> clients = {
      {"--parallel 1", {"--parallel", "1"}, false},
      {"--parallel 1 --report FILE", {"--parallel", "1", "--report", report}, true},
      {"default", {}, false},
      {"default --report FILE", {"--report", report}, true},
  };

  tovarin::test::TempDir doc_root;
  std::map<std::string, std::string> site_pages;
  const tovarin::test::GeneratedSite site = tovarin::test::make_plain_web_site(
      [&](const std::string& target, const std::string& body) {
        site_pages[target == "/" ? "/index.html" : target] = body;
      },
      kHost, pages, 8, 2026);
  tovarin::test::write_site(doc_root.path(), site_pages);
  tovarin::test::NginxServer nginx(doc_root.path(), kHost);
  const std::string start = tovarin::test::site_start(kHost);
  std::printf("site: %zu pages with the root, %.1f MB, a web of 1 to 16 links a page, depth %s, %d rounds\n",
              site.targets.size(), static_cast<double>(site.total_bytes) / 1e6, depth.c_str(), rounds);

  std::vector<std::vector<double>> times(clients.size());
  std::vector<std::vector<double>> cpu_times(clients.size());
  bool all_same = true;
  std::size_t visits = 0;
  std::size_t listed = 0;
  std::size_t request_count = 0;
  std::size_t report_bytes = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<tovarin::test::ChildResult> results(clients.size());
    std::vector<std::vector<std::string>> requests(clients.size());
    std::vector<std::size_t> report_lines(clients.size());
    for (std::size_t turn = 0; turn < clients.size(); ++turn) {
      const std::size_t i = tovarin::bench::client_in_turn(round, turn, clients.size());
      std::vector<std::string> args = {TOVARIN_CRAWL_BINARY};
      args.insert(args.end(), clients[i].options.begin(), clients[i].options.end());
      args.insert(args.end(), {start, depth});
      const std::size_t mark = nginx.request_count();
      results[i] = tovarin::test::run_child(args, 900s);
      for (const auto& entry : nginx.access_log_since(mark)) requests[i].push_back(entry.target);
      std::sort(requests[i].begin(), requests[i].end());
      if (clients[i].reports) {
        const std::string text = tovarin::test::read_file(report);
        report_lines[i] = line_count(text);
        report_bytes = text.size();
      }
      times[i].push_back(seconds(results[i].elapsed));
      cpu_times[i].push_back(cpu_seconds(results[i].usage));
    }
    std::printf("round %d", round);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto& r = results[i];
      std::printf("  %s %.3f s", clients[i].name, seconds(r.elapsed));
      const bool ran = !r.timed_out && r.exit_code == 0;
      // With a report, the counter line is followed by the summary.
      const bool same = ran && r.out == results[0].out && r.err.rfind(results[0].err, 0) == 0 &&
                        requests[i] == requests[0] &&
                        (!clients[i].reports || report_lines[i] + 1 == total_count(r.err));
      if (!same) std::printf(" (DIFFERENT)");
      all_same = all_same && same;
    }
    visits = total_count(results[0].err);
    listed = line_count(results[0].out);
    request_count = requests[0].size();
    std::printf("\n");
  }

  std::printf("\ncrawl: %zu listed, %zu visits counted, %zu requests; report %.1f MB\n", listed, visits,
              request_count, static_cast<double>(report_bytes) / 1e6);
  std::printf("times over %d rounds:\n", rounds);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name, 28, tovarin::bench::spread_of(times[i]), "%7.3f s");
  }
  std::printf("processor time (user and system) over %d rounds:\n", rounds);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name, 28, tovarin::bench::spread_of(cpu_times[i]), "%7.3f s");
  }
  // Elapsed time is what the user waits for; processor time moves less with
  // the other work of a shared machine.
  for (const auto& [label, figures] : {std::pair{"elapsed", &times}, std::pair{"processor", &cpu_times}}) {
    std::printf("with/without the report, %s time, per round (bound: 1.10):\n", label);
    for (std::size_t i = 1; i < clients.size(); i += 2) {
      std::vector<double> ratios;
      for (std::size_t round = 0; round < static_cast<std::size_t>(rounds); ++round) {
        ratios.push_back((*figures)[i][round] / (*figures)[i - 1][round]);
      }
      tovarin::bench::print_spread(clients[i].name, 28, tovarin::bench::spread_of(ratios), "%6.3f");
    }
  }
  std::printf("every run the same crawl as without the report: %s\n", all_same ? "yes" : "NO");
  return all_same ? 0 : 1;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
