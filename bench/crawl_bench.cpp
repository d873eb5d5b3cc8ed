// Whole-site crawl speed: tovarin-crawl against wget's spider and a minimal
// sequential client, all over the same static site served by a local
// nginx on port 80 of a loopback address, side by side in one run.
//
//   crawl_bench [PAGES] [ROUNDS]     (defaults: 5000 pages, 9 rounds)
//   crawl_bench --syscalls [PAGES]   the system calls per page instead
//
// Needs root (nginx binds port 80) and /usr/sbin/nginx, /usr/bin/wget.
// Each round runs every client once, in forward order in odd rounds and in
// reverse order in even ones. Prints pages per second of each client per
// round and as min/median/max over the rounds, and the ratios
// tovarin/wget and tovarin/minimal, each taken within its round; also
// tovarin-crawl's peak memory (by GNU time, which wraps wget too), and the engine's fetch_page alone over the
// same pages, to tell the HTTP client's share from the crawl's. Each run's
// requests are counted in nginx's access log to confirm that every client
// reached the same pages. Each run also prints the connections that carried
// its requests and the most it held open at once: for tovarin-crawl and
// wget as a library preloaded into them counts them
// (bench/connection_counter.h), for fetch_page alone as the engine counts
// them, and for the minimal client its own (one per page). nginx keeps
// connections alive: tovarin-crawl keeps one for its next request (its first
// request asks for none, so it opens two), wget keeps one.
//
// With --syscalls, tovarin-crawl crawls the site once under `strace -f -c`
// (/usr/bin/strace) and the calls per page are printed by name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/benchmark.h"
#include "bench/connection_counter.h"
#include "bench/peak_memory.h"
#include "engine/client_share.h"
#include "engine/curl_global.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::Clock;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;

constexpr const char* kHost = "127.0.84.250";

// The baseline: one connection per page, an HTTP/1.0 GET, the response read
// to the end, nothing parsed. Returns the pages that answered.
std::size_t minimal_fetch_all(const std::vector<std::string>& targets) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, kHost, &sa.sin_addr);
  std::vector<char> buffer(1 << 16);
  std::size_t answered = 0;
  for (const std::string& target : targets) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + kHost + "\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::size_t got = 0;
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
        if (got > 0) ++answered;
      }
    }
    ::close(fd);
  }
  return answered;
}

// The engine's own fetch alone over the same pages, in this process: what
// tovarin-crawl costs beyond it is the crawl itself (keys, link extraction,
// listing); what it costs beyond the minimal client is the HTTP client.
std::size_t fetch_page_all(tovarin::PageFetcher& fetcher, const std::vector<std::string>& listed) {
  std::size_t answered = 0;
  for (const std::string& address : listed) {
    if (!fetcher.fetch_page(address).empty()) ++answered;
  }
  return answered;
}

struct Run {
  double pages_per_second = 0;
  std::size_t pages = 0;     // distinct site pages fetched with GET
  std::size_t requests = 0;  // every request of the run
  long max_rss_kib = 0;
  bool ok = true;
  int connections = 0;  // that carried requests
  int peak = 0;         // the most open at once
};

// Counts the run's requests and how many distinct pages of the site they got.
void count_requests(const std::vector<tovarin::test::AccessLogEntry>& log, const std::set<std::string>& site_targets, Run& run) {
  run.requests = log.size();
  run.pages = tovarin::test::pages_reached(log, site_targets);
  if (run.pages != site_targets.size()) run.ok = false;
}

// One crawl of the site by tovarin-crawl under strace's call count; prints
// each system call's count per listed page, most frequent first.
bool print_system_calls(const std::string& start, std::size_t pages, const std::filesystem::path& scratch) {
  const std::string counts = (scratch / "strace.txt").string();
  const ChildResult r =
      tovarin::test::run_child({"/usr/bin/strace", "-f", "-c", "-o", counts, TOVARIN_CRAWL_BINARY, start, "100000"}, 600s);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "strace run failed (exit %d): %s\n", r.exit_code, r.err.c_str());
    return false;
  }
  // strace's table: "% time  seconds  usecs/call  calls  [errors]  syscall",
  // framed by lines of dashes and ended by the total.
  std::vector<std::pair<long, std::string>> calls;
  long total = 0;
  std::ifstream in(counts);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const long count = std::strtol(f[3].c_str(), nullptr, 10);
    if (f.back() == "total") {
      total = count;
    } else {
      calls.emplace_back(count, f.back());
    }
  }
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const double per = static_cast<double>(pages);
  std::printf("system calls of one tovarin-crawl run over %zu pages (strace -f -c), per page:\n", pages);
  for (const auto& [count, name] : calls) std::printf("  %-20s %8.2f  (%ld)\n", name.c_str(), count / per, count);
  std::printf("  %-20s %8.2f  (%ld)\n", "total", total / per, total);
  return total > 0;
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const bool syscalls = argc > 1 && std::string(argv[1]) == "--syscalls";
  if (syscalls) {
    --argc;
    ++argv;
  }
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (pages < 1 || pages > 90000 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [PAGES (1..90000)] [ROUNDS]\n       %s --syscalls [PAGES]\n", argv[0], argv[0]);
    return 2;
  }

  tovarin::test::TempDir root;
  tovarin::test::TempDir scratch;
  const auto generated = Clock::now();
  const tovarin::test::GeneratedSite site = tovarin::test::write_tree_site(root.path(), kHost, pages, 8);
  const std::set<std::string> site_targets(site.targets.begin(), site.targets.end());
  std::printf("site: %zu pages (%zu with the root), %.1f MB, tree of fanout 8 with a link home on every page; "
              "written in %.2f s\n",
              pages, site.listed.size(), static_cast<double>(site.total_bytes) / 1e6, seconds(Clock::now() - generated));

  tovarin::test::NginxServer nginx(root.path(), kHost);
  minimal_fetch_all(site.targets);  // warm the page cache and nginx
  if (syscalls) return print_system_calls(tovarin::test::site_start(kHost), site.listed.size(), scratch.path()) ? 0 : 1;
  const auto share = std::make_shared<tovarin::ClientShare>();
  tovarin::PageFetcher fetcher(tovarin::FetchOptions{.proxies = tovarin::ProxyRules{}}, nullptr, share);
  const tovarin::bench::ConnectionCounter counter(kHost, 80);

  // The clients in their forward order; each runs once and says how it did.
  enum Client { kTovarin, kWget, kMinimal, kFetchPage, kClients };
  const std::array<const char*, kClients> names = {"tovarin-crawl", "wget --spider", "minimal client",
                                                   "fetch_page alone"};
  // A client in this process: `fetch_all` returns the pages that answered.
  // `connections` gives the connections that carried its requests and the
  // most open at once, once it has run.
  const auto in_process = [&](const char* name, const auto& fetch_all, const auto& connections, std::size_t expected,
                              std::size_t mark, int round, Run& run) {
    const auto start = Clock::now();
    const std::size_t answered = fetch_all();
    const double took = seconds(Clock::now() - start);
    count_requests(nginx.access_log_since(mark), site_targets, run);
    run.ok = run.ok && answered == expected;
    run.pages_per_second = static_cast<double>(answered) / took;
    std::tie(run.connections, run.peak) = connections();
    std::printf("round %d  %s %6.0f pages/s  %.3f s  pages %zu  requests %zu  connections %d  peak %d  %s\n", round,
                name, run.pages_per_second, took, run.pages, run.requests, run.connections, run.peak,
                run.ok ? "ok" : "MISMATCH");
  };
  const auto counted = [&](Run& run) {
    const tovarin::bench::CountedConnections c = counter.figures();
    run.connections = c.carried;
    run.peak = c.peak;
  };
  const tovarin::bench::PeakMemoryRunner runner;
  const auto run_client = [&](int client, int round) {
    Run run;
    const std::size_t mark = nginx.request_count();
    counter.reset();
    switch (client) {
      case kTovarin: {
        const tovarin::bench::MeasuredRun measured =
            runner.run(counter.wrap({TOVARIN_CRAWL_BINARY, tovarin::test::site_start(kHost), "100000"}), 600s);
        counted(run);
        const ChildResult& r = measured.result;
        const std::vector<std::string> listed = tovarin::test::lines_of(r.out);
        run.ok = !r.timed_out && r.exit_code == 0 && listed == site.listed;
        count_requests(nginx.access_log_since(mark), site_targets, run);
        run.pages_per_second = static_cast<double>(listed.size()) / seconds(r.elapsed);
        run.max_rss_kib = measured.peak_kib;
        const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        std::printf("round %d  tovarin-crawl: %8.0f pages/s  %.3f s (cpu user %.3f s, sys %.3f s)  listed %zu  "
                    "requests %zu  connections %d  peak %d  %s  %s",
                    round, run.pages_per_second, seconds(r.elapsed), cpu(r.usage.ru_utime), cpu(r.usage.ru_stime),
                    listed.size(), run.requests, run.connections, run.peak, run.ok ? "ok" : "MISMATCH",
                    r.err.c_str());
        break;
      }
      case kWget: {
        const ChildResult r =
            runner
                .run(counter.wrap({"/usr/bin/wget", "--spider", "-r", "-l", "inf", "-q", "-P", scratch.path().string(),
                                   nginx.url("/")}),
                     600s)
                .result;
        counted(run);
        count_requests(nginx.access_log_since(mark), site_targets, run);
        run.ok = run.ok && !r.timed_out;
        run.pages_per_second = static_cast<double>(run.pages) / seconds(r.elapsed);
        std::printf("round %d  wget --spider: %8.0f pages/s  %.3f s  pages %zu  requests %zu  connections %d  peak %d  "
                    "%s (exit %d)\n",
                    round, run.pages_per_second, seconds(r.elapsed), run.pages, run.requests, run.connections,
                    run.peak, run.ok ? "ok" : "MISMATCH", r.exit_code);
        break;
      }
      case kMinimal:
        // One connection per page, each closed before the next.
        in_process(
            "minimal client:  ", [&] { return minimal_fetch_all(site.targets); },
            [&] { return std::make_pair(static_cast<int>(site.targets.size()), 1); }, site.targets.size(), mark,
            round, run);
        break;
      default:
        share->connections().restart();
        in_process(
            "fetch_page alone:", [&] { return fetch_page_all(fetcher, site.listed); },
            [&] { return std::make_pair(share->connections().opened_total(), share->connections().peak()); },
            site.listed.size(), mark, round, run);
        break;
    }
    return run;
  };

  std::array<std::vector<double>, kClients> rates;
  std::array<std::vector<Run>, kClients> all_runs;
  std::vector<double> over_wget, over_minimal;
  long max_rss_kib = 0;
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    std::array<Run, kClients> runs;
    for (std::size_t turn = 0; turn < kClients; ++turn) {
      const std::size_t client = tovarin::bench::client_in_turn(round, turn, kClients);
      runs[client] = run_client(static_cast<int>(client), round);
    }
    for (std::size_t c = 0; c < kClients; ++c) {
      all_ok = all_ok && runs[c].ok;
      rates[c].push_back(runs[c].pages_per_second);
      all_runs[c].push_back(runs[c]);
    }
    max_rss_kib = std::max(max_rss_kib, runs[kTovarin].max_rss_kib);
    over_wget.push_back(runs[kTovarin].pages_per_second / runs[kWget].pages_per_second);
    over_minimal.push_back(runs[kTovarin].pages_per_second / runs[kMinimal].pages_per_second);
    std::printf("round %d  tovarin/wget %.2f  tovarin/minimal %.2f\n", round, over_wget.back(), over_minimal.back());
  }

  fetcher.close();

  const auto print = [](const char* what, const std::vector<double>& figures, const char* note) {
    tovarin::bench::print_spread(what, 18, tovarin::bench::spread_of(figures), "%8.2f", note);
  };
  std::printf("\n%d rounds, %zu pages (min/median/max over the rounds):\n", rounds, site.listed.size());
  for (std::size_t c = 0; c < kClients; ++c) print(names[c], rates[c], "pages/s");
  print("tovarin/wget", over_wget, "(goal >= 3.00)");
  print("tovarin/minimal", over_minimal, "(goal >= 0.70)");
  std::printf("  connections that carried requests / the most open at once, per round\n");
  for (std::size_t c = 0; c < kClients; ++c) {
    std::printf("  %-18s", names[c]);
    for (const Run& run : all_runs[c]) std::printf(" %d/%d", run.connections, run.peak);
    std::printf("\n");
  }
  std::printf("  fetch_page alone is the engine's HTTP fetch without the crawl\n");
  std::printf("  tovarin-crawl peak memory: %.1f MiB (max RSS, the largest of the rounds)\n",
              static_cast<double>(max_rss_kib) / 1024.0);
  if (!all_ok) std::printf("  WARNING: a run did not reach every page of the site (see MISMATCH above)\n");
  return all_ok ? 0 : 1;
}

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argv[0]);
  return tovarin::bench::run_benchmark(benchmark_main, argc, argv);
}
