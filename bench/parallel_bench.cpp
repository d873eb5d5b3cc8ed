// Whole-site crawl time of the terminal, near and far, side by side in one
// run: tovarin-crawl as it runs by default (one page at a time until a page
// keeps it waiting, then up to 6 at once), tovarin-crawl --parallel 1 (one
// page at a time, always), --parallel 8, and wget2's spider with 8 threads,
// on one generated web served
//   - near: by nginx on port 80 of a loopback address, answering at once;
//   - far: by the scripted server on port 80 of another loopback address,
//     each answer 20 ms after its request.
// Beside the far times stands the least time the exact plan can take there
// with 6 and 8 transfers (bench/plan_limit.h), without any time spent but
// in the answers.
//
//   parallel_bench [PAGES] [NEAR_ROUNDS] [FAR_ROUNDS] [DEPTH]
//                  (defaults: 3000 pages, 9 near rounds, 3 far rounds, depth 4)
//
// Needs root (port 80), /usr/sbin/nginx and /usr/bin/wget2. The clients take
// turns within each round, in forward order in odd rounds and backward in
// even ones; ratios are taken within each round. Each round also checks that
// every tovarin-crawl run listed exactly what --parallel 1 listed, with the
// same counters and the very same requests. Each run is printed with the
// connections that carried its requests and the most it held open at once,
// as a library preloaded into the client counts them
// (bench/connection_counter.h). nginx keeps connections alive; the scripted
// server closes each after its answer, so there every request has its own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/benchmark.h"
#include "bench/connection_counter.h"
#include "bench/plan_limit.h"
#include "engine/fetch_limits.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;

constexpr const char* kNearHost = "127.0.84.243";
constexpr const char* kFarHost = "127.0.84.244";
constexpr auto kAnswerDelay = 20ms;

// One way of crawling the site.
struct Client {
  const char* name;
  std::vector<std::string> argv;  // START and DEPTH are appended for tovarin-crawl
  bool tovarin = true;
};

// What one run did.
struct Run {
  ChildResult result;
  std::vector<std::string> requests;  // sorted: their order is all a client may change
  tovarin::bench::CountedConnections connections;
};

// A server the clients crawl: how to count its requests and read them.
struct Site {
  std::string start;
  std::function<std::size_t()> request_count;
  std::function<std::vector<std::string>(std::size_t)> requests_since;  // sorted
  const tovarin::bench::ConnectionCounter* counter = nullptr;
};

std::vector<std::string> sorted(std::vector<std::string> targets) {
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs every client once per round on `site`, alternating the order; the
// times of each client over the rounds, and whether every tovarin-crawl run
// repeated the first client's crawl (the first client is --parallel 1).
std::vector<std::vector<double>> run_rounds(const Site& site, const std::vector<Client>& clients, int rounds,
                                            const std::string& depth, const std::string& scratch, bool& all_same) {
  std::vector<std::vector<double>> times(clients.size());
  for (int round = 1; round <= rounds; ++round) {
    std::vector<Run> runs(clients.size());
    for (std::size_t turn = 0; turn < clients.size(); ++turn) {
      const std::size_t i = tovarin::bench::client_in_turn(round, turn, clients.size());
      std::vector<std::string> argv = clients[i].argv;
      if (clients[i].tovarin) {
        argv.push_back(site.start);
        argv.push_back(depth);
      } else {
        argv.insert(argv.end(), {"-l", depth, "-q", "-P", scratch, site.start});
      }
      const std::size_t mark = site.request_count();
      site.counter->reset();
      runs[i].result = tovarin::test::run_child(site.counter->wrap(argv), 900s);
      runs[i].requests = site.requests_since(mark);
      runs[i].connections = site.counter->figures();
      times[i].push_back(seconds(runs[i].result.elapsed));
    }
    std::printf("round %d", round);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const Run& run = runs[i];
      std::printf("  %s %.3f s [%d/%d]", clients[i].name, seconds(run.result.elapsed), run.connections.carried,
                  run.connections.peak);
      if (!clients[i].tovarin) {
        std::printf(" (%zu requests)", run.requests.size());
        continue;
      }
      const bool same = !run.result.timed_out && run.result.exit_code == 0 && run.result.out == runs[0].result.out &&
                        run.result.err == runs[0].result.err && run.requests == runs[0].requests;
      if (i == 0) {
        std::printf(" (listed %zu, requests %zu)", line_count(run.result.out), run.requests.size());
      } else if (!same) {
        std::printf(" (DIFFERENT)");
      }
      all_same = all_same && same;
    }
    std::printf("\n");
  }
  std::printf("  [connections that carried requests / the most open at once]\n");
  return times;
}

// Per-round ratios times[a] / times[b].
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

void print_times(const std::vector<Client>& clients, const std::vector<std::vector<double>>& times) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name, 34, tovarin::bench::spread_of(times[i]), "%7.3f s");
  }
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const int near_rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const int far_rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string depth = argc > 4 ? argv[4] : "4";
  if (pages < 1 || pages > 50000 || near_rounds < 0 || far_rounds < 0) {
    std::fprintf(stderr, "usage: %s [PAGES (1..50000)] [NEAR_ROUNDS] [FAR_ROUNDS] [DEPTH]\n", argv[0]);
    return 2;
  }
  const std::string default_transfers = std::to_string(tovarin::kDefaultTransfers);
  const std::vector<Client> clients = {
      {"--parallel 1", {TOVARIN_CRAWL_BINARY, "--parallel", "1"}},
      {"default", {TOVARIN_CRAWL_BINARY}},
      {"--parallel 8", {TOVARIN_CRAWL_BINARY, "--parallel", "8"}},
      {"wget2 --max-threads=8", {"/usr/bin/wget2", "--spider", "-r", "--max-threads=8"}, false},
  };
  tovarin::test::TempDir scratch;
  bool all_same = true;

  // Near: nginx answers at once.
  tovarin::test::TempDir doc_root;
  std::map<std::string, std::string> near_pages;
  const tovarin::test::GeneratedSite near_site = tovarin::test::make_plain_web_site(
      [&](const std::string& target, const std::string& body) {
        near_pages[target == "/" ? "/index.html" : target] = body;
      },
      kNearHost, pages, 8, 2026);
  tovarin::test::write_site(doc_root.path(), near_pages);
  tovarin::test::NginxServer nginx(doc_root.path(), kNearHost);
  const tovarin::bench::ConnectionCounter near_counter(kNearHost, 80);
  const Site near{tovarin::test::site_start(kNearHost), [&] { return nginx.request_count(); },
                  [&](std::size_t mark) {
                    std::vector<std::string> targets;
                    for (const auto& entry : nginx.access_log_since(mark)) targets.push_back(entry.target);
                    return sorted(targets);
                  },
                  &near_counter};
  std::printf("site: %zu pages with the root, %.1f MB, a web of 1 to 16 links a page, depth %s\n",
              near_site.targets.size(), static_cast<double>(near_site.total_bytes) / 1e6, depth.c_str());
  std::printf("\nnear (nginx on loopback), %d rounds:\n", near_rounds);
  const auto near_times = run_rounds(near, clients, near_rounds, depth, scratch.path().string(), all_same);

  // Far: every answer 20 ms late.
  tovarin::test::ScriptedServer server(kFarHost, 80);
  std::map<std::string, std::string> far_pages;
  tovarin::test::make_plain_web_site(
      [&](const std::string& target, const std::string& body) {
        server.add_page(target, body);
        far_pages[target] = body;
      },
      kFarHost, pages, 8, 2026);
  server.set_answer_delay(kAnswerDelay);
  const tovarin::bench::ConnectionCounter far_counter(kFarHost, 80);
  const Site far{tovarin::test::site_start(kFarHost), [&] { return server.request_count(); },
                 [&](std::size_t mark) {
                   const std::vector<std::string> all = server.request_targets();
                   return sorted({all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()});
                 },
                 &far_counter};
  std::printf("\nfar (every answer %lld ms after its request), %d rounds:\n",
              static_cast<long long>(kAnswerDelay.count()), far_rounds);
  const auto far_times = run_rounds(far, clients, far_rounds, depth, scratch.path().string(), all_same);

  // The plan's limit on the far site: a page's body by its address.
  const std::string origin = std::string("http://") + kFarHost;
  const auto body_of = [&](const tovarin::Text& address) -> tovarin::Bytes {
    const std::string target = address == origin ? "/" : address.substr(origin.size());
    const auto page = far_pages.find(target);
    return page == far_pages.end() ? tovarin::Bytes() : page->second;
  };
  const auto limit_of = [&](int transfers) {
    return tovarin::bench::simulate_plan(far.start, depth, transfers, kAnswerDelay, body_of);
  };
  const tovarin::bench::PlanLimit limit6 = limit_of(tovarin::kDefaultTransfers);
  const tovarin::bench::PlanLimit limit8 = limit_of(8);

  std::printf("\nnear, %d rounds:\n", near_rounds);
  print_times(clients, near_times);
  tovarin::bench::print_spread("--parallel 1 / default", 34, tovarin::bench::spread_of(ratios(near_times[0], near_times[1])),
                               "%7.3f", "(per round; goal: median >= 0.95)");
  std::printf("\nfar, %d rounds:\n", far_rounds);
  print_times(clients, far_times);
  std::printf("  the plan's limit, %s transfers  %7.3f s (%zu fetches)\n", default_transfers.c_str(),
              limit6.time.count(), limit6.fetches);
  std::printf("  the plan's limit, 8 transfers  %7.3f s\n", limit8.time.count());
  tovarin::bench::print_spread("--parallel 1 / default", 34, tovarin::bench::spread_of(ratios(far_times[0], far_times[1])),
                               "%7.3f");
  tovarin::bench::print_spread("default / its limit", 34,
                               tovarin::bench::spread_of(ratios(far_times[1], std::vector<double>(far_times[1].size(), limit6.time.count()))),
                               "%7.3f");
  tovarin::bench::print_spread("--parallel 8 / its limit", 34,
                               tovarin::bench::spread_of(ratios(far_times[2], std::vector<double>(far_times[2].size(), limit8.time.count()))),
                               "%7.3f", "(goal: median <= 1.25)");
  tovarin::bench::print_spread("wget2 / --parallel 8", 34, tovarin::bench::spread_of(ratios(far_times[3], far_times[2])),
                               "%7.3f", "(per round; goal: median >= 1.50)");
  if (!all_same) std::printf("  WARNING: a tovarin-crawl run did not repeat --parallel 1 (see DIFFERENT above)\n");
  return all_same ? 0 : 1;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
