// HTTPS fetches on loopback, every one on a connection of its own (both
// servers close a connection after its answer, so no connection is kept): one
// fetcher fetching one page after another, and `transfers` fetchers fetching
// side by side, against the same http fetches, in one run. On loopback the
// network costs next to nothing, so the figures show what a TLS connection
// costs the program itself (trust store, handshake, session resumption).
// Run it under `perf record -g` or `strace -c -f` to see where that goes.
//
//   tls_fetch_bench [FETCHES] [TRANSFERS] [ROUNDS]   (defaults: 400, 6, 3)
//
// Serves with openssl s_server (one connection at a time) and, for http,
// with the scripted server. The server's certificate is trusted as a user
// would trust it: the system's bundle with it added, named by SSL_CERT_FILE,
// so that the store read is as large as the system's. Each run also prints
// the connections its fetches opened, those of its requests sent on a kept
// connection, and the most open at once, as the engine counts them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchmark.h"
#include "engine/client_share.h"
#include "engine/curl_global.h"
#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using tovarin::bench::Clock;

struct Run {
  double pages_per_second = 0;  // 0 when a fetch came back empty
  int opened = 0;               // connections
  int reused = 0;               // requests on kept connections
  int peak = 0;                 // connections open at once
};

// Fetches `address` `fetches` times over `transfers` threads, each with a
// fetcher of its own sharing one client share.
Run fetch_all(const tovarin::FetchOptions& options, const std::string& address, int fetches, int transfers) {
  const auto share = std::make_shared<tovarin::ClientShare>(options.ca_file);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < transfers; ++t) {
    threads.emplace_back([&] {
      tovarin::PageFetcher fetcher(options, nullptr, share);
      while (next.fetch_add(1) < fetches) {
        if (fetcher.fetch_page(address).empty()) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = tovarin::bench::seconds(Clock::now() - start);
  const tovarin::ConnectionCount& count = share->connections();
  return {failed ? 0 : fetches / elapsed, count.opened_total(), count.reused_total(), count.peak()};
}

std::string connections_of(const Run& run) {
  return std::to_string(run.opened) + " connections (" + std::to_string(run.reused) + " requests kept), peak " +
         std::to_string(run.peak);
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const int fetches = argc > 1 ? std::atoi(argv[1]) : 400;
  const int transfers = argc > 2 ? std::atoi(argv[2]) : 6;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (fetches < 1 || transfers < 1 || transfers > 64 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [FETCHES] [TRANSFERS (1..64)] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string page(2000, 'x');
  tovarin::test::TlsServer tls;
  tls.add_file("page.html", page);
  tovarin::test::TempDir dir;
  const std::filesystem::path bundle = dir.path() / "bundle.pem";
  {
    std::ofstream out(bundle);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(tls.ca_file()).rdbuf();
  }
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  tovarin::test::ScriptedServer plain;
  plain.add_page("/page.html", page);
  const tovarin::FetchOptions tls_options{.connect_to = {tls.connect_to_rule()}, .proxies = tovarin::ProxyRules{}};
  const tovarin::FetchOptions plain_options{.connect_to = {plain.connect_to_rule("plain.test")},
                                            .proxies = tovarin::ProxyRules{}};
  const std::string tls_address = std::string("https://") + tovarin::test::TlsServer::kHost + "/page.html";
  const std::string plain_address = "http://plain.test/page.html";

  std::printf("%d fetches of a %zu-byte page per run, a connection each\n", fetches, page.size());
  std::vector<double> https1, https_n, http1, http_n;
  for (int round = 1; round <= rounds; ++round) {
    const Run runs[] = {fetch_all(tls_options, tls_address, fetches, 1),
                        fetch_all(tls_options, tls_address, fetches, transfers),
                        fetch_all(plain_options, plain_address, fetches, 1),
                        fetch_all(plain_options, plain_address, fetches, transfers)};
    https1.push_back(runs[0].pages_per_second);
    https_n.push_back(runs[1].pages_per_second);
    http1.push_back(runs[2].pages_per_second);
    http_n.push_back(runs[3].pages_per_second);
    std::printf("round %d  https %.0f and %.0f pages/s, http %.0f and %.0f pages/s\n", round, https1.back(),
                https_n.back(), http1.back(), http_n.back());
    const char* labels[] = {"https, one at a time", "https, side by side", "http, one at a time",
                            "http, side by side"};
    for (int i = 0; i < 4; ++i) std::printf("         %-22s %s\n", labels[i], connections_of(runs[i]).c_str());
  }
  const std::string side_by_side = std::to_string(transfers) + " side by side";
  tovarin::bench::print_spread("https, one at a time", 26, tovarin::bench::spread_of(https1), "%7.0f pages/s");
  tovarin::bench::print_spread(("https, " + side_by_side).c_str(), 26, tovarin::bench::spread_of(https_n),
                               "%7.0f pages/s");
  tovarin::bench::print_spread("http, one at a time", 26, tovarin::bench::spread_of(http1), "%7.0f pages/s");
  tovarin::bench::print_spread(("http, " + side_by_side).c_str(), 26, tovarin::bench::spread_of(http_n),
                               "%7.0f pages/s");
  std::vector<double> cost;
  for (std::size_t i = 0; i < https1.size(); ++i) cost.push_back(http1[i] / https1[i]);
  tovarin::bench::print_spread("http / https, one at a time", 26, tovarin::bench::spread_of(cost), "%7.2f");
  return 0;
}

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argv[0]);
  return tovarin::bench::run_benchmark(benchmark_main, argc, argv);
}
