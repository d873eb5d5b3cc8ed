// Whole-site crawl time against a far-away server: tovarin-crawl one page at
// a time, tovarin-crawl --parallel 8 and wget2's spider with 8 threads, on
// one generated web served on port 80 of a loopback address by the scripted
// server, which sends each answer 20 ms after its request arrived.
//
//   parallel_bench [PAGES] [ROUNDS] [DEPTH]     (defaults: 3000 pages, 3 rounds, depth 4)
//
// Needs root (port 80) and /usr/bin/wget2. The clients take turns within each
// round; min, median and max over the rounds are printed with the ratios of
// the medians. Each round also checks that --parallel 8 listed exactly what
// the sequential crawl listed, with the same counters and the very same
// requests.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;

constexpr const char* kHost = "127.0.84.244";
constexpr auto kAnswerDelay = 20ms;

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The requests since `mark`, sorted: their order is all --parallel may change.
std::vector<std::string> sorted_requests(const tovarin::test::ScriptedServer& server, std::size_t mark) {
  const std::vector<std::string> all = server.request_targets();
  std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  std::sort(since.begin(), since.end());
  return since;
}

struct Series {
  const char* name;
  std::vector<double> times;
  double median() const { return tovarin::bench::median(times); }
  void print() const { tovarin::bench::print_spread(name, 32, tovarin::bench::spread_of(times), "%6.2f s"); }
};

}  // namespace

int benchmark_main(int argc, char** argv) {
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string depth = argc > 3 ? argv[3] : "4";
  if (pages < 1 || pages > 50000 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [PAGES (1..50000)] [ROUNDS] [DEPTH]\n", argv[0]);
    return 2;
  }

  tovarin::test::ScriptedServer server(kHost, 80);
  const tovarin::test::GeneratedSite site = tovarin::test::make_plain_web_site(
      [&](const std::string& target, const std::string& body) { server.add_page(target, body); }, kHost, pages, 8,
      2026);
  server.set_answer_delay(kAnswerDelay);
  std::printf("site: %zu pages with the root, %.1f MB, a web of 1 to 16 links a page; every answer %lld ms after "
              "its request; depth %s\n",
              site.targets.size(), static_cast<double>(site.total_bytes) / 1e6,
              static_cast<long long>(kAnswerDelay.count()), depth.c_str());

  tovarin::test::TempDir scratch;
  const std::string start = tovarin::test::site_start(kHost);
  Series sequential{"tovarin-crawl", {}};
  Series parallel{"tovarin-crawl --parallel 8", {}};
  Series wget2{"wget2 --spider --max-threads=8", {}};
  bool all_same = true;
  for (int round = 1; round <= rounds; ++round) {
    std::size_t mark = server.request_count();
    const ChildResult one = tovarin::test::run_child({TOVARIN_CRAWL_BINARY, start, depth}, 900s);
    const std::vector<std::string> one_requests = sorted_requests(server, mark);

    mark = server.request_count();
    const ChildResult eight = tovarin::test::run_child({TOVARIN_CRAWL_BINARY, "--parallel", "8", start, depth}, 900s);
    const std::vector<std::string> eight_requests = sorted_requests(server, mark);

    mark = server.request_count();
    const ChildResult w = tovarin::test::run_child({"/usr/bin/wget2", "--spider", "-r", "-l", depth, "--max-threads=8",
                                                    "-q", "-P", scratch.path().string(), start},
                                                   900s);
    const std::size_t wget2_requests = server.request_count() - mark;

    const bool same = !one.timed_out && !eight.timed_out && one.exit_code == 0 && eight.exit_code == 0 &&
                      eight.out == one.out && eight.err == one.err && eight_requests == one_requests;
    all_same = all_same && same;
    sequential.times.push_back(seconds(one.elapsed));
    parallel.times.push_back(seconds(eight.elapsed));
    wget2.times.push_back(seconds(w.elapsed));
    std::printf("round %d  sequential %6.2f s (listed %zu, requests %zu)  --parallel 8 %6.2f s (%s)  "
                "wget2 %6.2f s (requests %zu, exit %d)\n",
                round, seconds(one.elapsed), line_count(one.out), one_requests.size(), seconds(eight.elapsed),
                same ? "same listing, counters and requests" : "DIFFERENT", seconds(w.elapsed), wget2_requests,
                w.exit_code);
  }

  std::printf("\n%d rounds:\n", rounds);
  sequential.print();
  parallel.print();
  wget2.print();
  std::printf("  sequential / --parallel 8   %5.2f  (goal >= 2.50)\n", sequential.median() / parallel.median());
  std::printf("  wget2 / --parallel 8        %5.2f  (goal > 1.00)\n", wget2.median() / parallel.median());
  if (!all_same) std::printf("  WARNING: --parallel 8 did not repeat the sequential crawl (see DIFFERENT above)\n");
  return all_same ? 0 : 1;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
