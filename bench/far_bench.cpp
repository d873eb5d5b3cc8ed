// Whole-site crawl speed of the terminal on a far network, against wget and
// wget2, side by side in one run, over http and over https, and over https on
// loopback.
//
//   far_bench [PAGES] [ROUNDS] [DEPTH] [RTT_MS]
//             (defaults: 3000 pages, 3 rounds, depth 4, a round trip of 20 ms)
//
// The far network is a FarRelay in front of nginx: every byte waits half a
// round trip on its way, each way, and a new connection's first bytes one
// round trip more, as its handshake would keep them.
//  - http: a plain web of PAGES pages whose links are absolute addresses of
//    the relay ("http://RELAY/..."), served by nginx on port 80 of a loopback
//    address of its own; the relay listens on port 80 of another.
//  - https: the relative web (links "/NAME", which tovarin-crawl appends to
//    the address of the page holding them; nginx answers every address by
//    its last segment), each name ending in ".html" so that nginx sends the
//    pages as text/html, without which wget and wget2 read no links (each
//    page keeps its length). A second nginx serves it with TLS on port 443,
//    with a certificate for its own address and the relay's signed by a CA
//    of the benchmark's own; the relay listens on port 443.
//  - https on loopback: that nginx, direct.
// The CA is trusted the way a user without root trusts one: a bundle of the
// system's certificates and the CA, named by SSL_CERT_FILE for tovarin-crawl
// (which reads the system's store as OpenSSL finds it) and given to wget and
// wget2 with --ca-certificate.
//
// Clients, taking turns in each round (forward in odd rounds, backward in
// even ones): tovarin-crawl --parallel 1, by default and --parallel 8; wget's
// spider (one request at a time, on one connection that nginx keeps alive);
// wget2's spider with 8 threads. Both send a HEAD before the GET of each
// page. On loopback: tovarin-crawl --parallel 1 and by default, and wget.
// tovarin-crawl keeps each transfer's connection for its next request (its
// first request to a server asks for none, so a crawl opens one connection
// more than it keeps).
//
// Per run: the time, the GET requests nginx served (wget and wget2 also send
// HEADs, which bring no page and are not counted), pages per second, the
// connections that carried requests and the most the client held open at
// once. Through the relay, the relay counts them (connections accepted but
// those closed without a request); on loopback, a library preloaded into the
// client does (bench/connection_counter.h: connections the client wrote on),
// so that nothing stands between client and server. The clients fetch
// different numbers of pages (wget and wget2 resolve "/NAME.html" against the
// site's root and fetch each page once, tovarin-crawl fetches a page once per
// address it has), so they are compared by pages per second, within each
// round. Beside the far times stands the least time the plan can take one
// page at a time and with 6 and 8 transfers, each fetch costing its round
// trips (bench/plan_limit.h), with every fetch on a new connection and with
// each transfer's connection kept for its next fetch.
//
// Checks: every tovarin-crawl run of a site lists exactly what its first
// --parallel 1 run listed, with the same counters and the same GET targets
// (their order aside), else DIFFERENT; and holds at most one connection per
// transfer open at once (1 with --parallel 1), else OVER. Either ends the
// benchmark with status 1.
//
// Needs root (ports 80 and 443), /usr/sbin/nginx, /usr/bin/openssl,
// /usr/bin/wget and /usr/bin/wget2. Uses 127.0.84.210 to 127.0.84.213.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/benchmark.h"
#include "bench/connection_counter.h"
#include "bench/plan_limit.h"
#include "engine/fetch_limits.h"
#include "tests/support/access_log.h"
#include "tests/support/child_process.h"
#include "tests/support/far_relay.h"
#include "tests/support/generated_site.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;

constexpr const char* kHttpNginx = "127.0.84.210";
constexpr const char* kTlsNginx = "127.0.84.211";
constexpr const char* kHttpRelay = "127.0.84.212";
constexpr const char* kTlsRelay = "127.0.84.213";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// The longest one client's crawl may take.
constexpr auto kRunLimit = 900s;
constexpr int kLabelWidth = 26;

// One way of crawling a site.
struct Client {
  std::string name;
  // The program and its options; tovarin-crawl gets START and DEPTH after
  // them, wget and wget2 their options for the depth, the scratch folder and
  // the CA, then START.
  std::vector<std::string> argv;
  bool tovarin = true;
  // tovarin-crawl: its transfers at most (its bound of connections).
  int transfers = 0;
};

// What one run did.
struct Run {
  ChildResult result;
  double seconds = 0;
  std::size_t gets = 0;
  std::size_t heads = 0;
  std::vector<std::string> get_targets;  // sorted: their order is all a client may change
  std::size_t carried = 0;               // connections that carried requests
  std::size_t peak = 0;                  // the most open at once
  double pages_per_second() const { return seconds > 0 ? static_cast<double>(gets) / seconds : 0; }
};

// A site as the clients reach it.
struct Site {
  std::string name;
  std::string start;
  const tovarin::test::NginxServer* nginx = nullptr;
  tovarin::test::FarRelay* relay = nullptr;  // nullptr: the clients reach nginx direct
  // Without a relay: counts the clients' connections to nginx.
  const tovarin::bench::ConnectionCounter* counter = nullptr;
};

// What the runs of every client on one site found, and whether they held.
struct Outcome {
  std::vector<std::vector<Run>> runs;  // [client][round]
  bool same = true;
  bool within_bound = true;
};

// The connection bound of a tovarin-crawl client: one connection per
// transfer (the one it keeps), one with --parallel 1.
std::size_t connection_bound(const Client& client) { return static_cast<std::size_t>(std::max(client.transfers, 1)); }

// The count of nginx's logged requests once it stops growing (nginx logs a
// request after the last byte has left, which a client near it may read
// before the line is written); at most about a second.
std::size_t settled_request_count(const tovarin::test::NginxServer& nginx) {
  std::size_t count = nginx.request_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t again = nginx.request_count();
    if (again == count) break;
    count = again;
  }
  return count;
}

std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = tovarin::test::lines_of(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->empty()) return *line;
  }
  return {};
}

std::vector<std::string> client_argv(const Client& client, const Site& site, const std::string& depth,
                                     const std::string& scratch, const std::string& ca_bundle) {
  std::vector<std::string> argv = client.argv;
  if (client.tovarin) {
    argv.insert(argv.end(), {site.start, depth});
  } else {
    argv.insert(argv.end(), {"-l", depth, "-q", "-P", scratch, "--ca-certificate=" + ca_bundle, site.start});
  }
  return argv;
}

// One run of `client` on `site`, with the connection figures of that run
// alone.
Run run_once(const Site& site, const std::vector<std::string>& argv) {
  Run run;
  tovarin::test::FarRelay::Counts before;
  if (site.relay) {
    site.relay->wait_for_counts([](const tovarin::test::FarRelay::Counts& c) { return c.open == 0; }, 10s);
    site.relay->reset_peak();
    before = site.relay->counts();
  }
  if (site.counter) site.counter->reset();
  const std::size_t mark = settled_request_count(*site.nginx);
  run.result = tovarin::test::run_child(site.counter ? site.counter->wrap(argv) : argv, kRunLimit);
  run.seconds = seconds(run.result.elapsed);
  if (site.relay) {
    // The client's connections reach the relay's counters a moment after it
    // has ended.
    site.relay->wait_for_counts([](const tovarin::test::FarRelay::Counts& c) { return c.open == 0; }, 10s);
    const tovarin::test::FarRelay::Counts after = site.relay->counts();
    run.peak = after.peak;
    run.carried = (after.accepted - before.accepted) - (after.without_request - before.without_request);
  } else if (site.counter) {
    const tovarin::bench::CountedConnections counted = site.counter->figures();
    run.peak = static_cast<std::size_t>(counted.peak);
    run.carried = static_cast<std::size_t>(counted.carried);
  }
  settled_request_count(*site.nginx);
  for (const tovarin::test::AccessLogEntry& entry : site.nginx->access_log_since(mark)) {
    if (entry.method == "GET") {
      run.get_targets.push_back(entry.target);
    } else if (entry.method == "HEAD") {
      ++run.heads;
    }
  }
  std::sort(run.get_targets.begin(), run.get_targets.end());
  run.gets = run.get_targets.size();
  return run;
}

// Whether a tovarin-crawl run repeated the reference run: the same listing,
// the same counters, the same GET targets, and a finished crawl.
bool repeats(const Run& run, const Run& reference) {
  return !run.result.timed_out && run.result.exit_code == 0 && run.result.out == reference.result.out &&
         last_line(run.result.err) == last_line(reference.result.err) && run.get_targets == reference.get_targets;
}

void print_run(const Client& client, const Run& run, const char* verdict) {
  std::printf("    %-*s %8.3f s  %5zu GETs  %7.1f pages/s", kLabelWidth, client.name.c_str(), run.seconds, run.gets,
              run.pages_per_second());
  if (run.heads > 0) std::printf("  (+%zu HEADs)", run.heads);
  std::printf("  connections %4zu  peak %2zu", run.carried, run.peak);
  if (client.tovarin) {
    std::printf("  listed %zu  %s", tovarin::test::lines_of(run.result.out).size(), verdict);
  } else if (run.result.timed_out || run.result.exit_code != 0) {
    std::printf("  (%s)", run.result.how_it_ended().c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Runs every client once per round on `site`, taking turns.
Outcome run_rounds(const Site& site, const std::vector<Client>& clients, int rounds, const std::string& depth,
                   const std::string& scratch, const std::string& ca_bundle) {
  Outcome outcome;
  outcome.runs.resize(clients.size());
  std::optional<Run> reference;  // the first --parallel 1 run (client 0)
  for (int round = 1; round <= rounds; ++round) {
    std::printf("  round %d\n", round);
    std::vector<Run> runs(clients.size());
    for (std::size_t turn = 0; turn < clients.size(); ++turn) {
      const std::size_t i = tovarin::bench::client_in_turn(round, turn, clients.size());
      runs[i] = run_once(site, client_argv(clients[i], site, depth, scratch, ca_bundle));
    }
    if (!reference) reference = runs[0];
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const char* verdict = "";
      if (clients[i].tovarin) {
        const bool same = repeats(runs[i], *reference);
        const bool within = runs[i].peak <= connection_bound(clients[i]);
        outcome.same = outcome.same && same;
        outcome.within_bound = outcome.within_bound && within;
        verdict = !same ? "DIFFERENT" : !within ? "same, OVER the connection bound" : "same";
      }
      print_run(clients[i], runs[i], verdict);
      outcome.runs[i].push_back(std::move(runs[i]));
    }
  }
  return outcome;
}

std::vector<double> pages_per_second(const std::vector<Run>& runs) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.pages_per_second());
  return values;
}

std::vector<double> times(const std::vector<Run>& runs) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.seconds);
  return values;
}

// Per-round ratios a[i] / b[i].
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return r;
}

// A ratio of pages per second between two clients, per round, with its goal.
struct RatioLine {
  std::size_t a = 0;
  std::size_t b = 0;
  double goal = 0;  // 0: none
};

void print_summary(const Site& site, const std::vector<Client>& clients, const Outcome& outcome,
                   const std::vector<RatioLine>& lines) {
  std::printf("\n  %s, %zu rounds: pages per second\n", site.name.c_str(), outcome.runs.front().size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name.c_str(), kLabelWidth,
                                 tovarin::bench::spread_of(pages_per_second(outcome.runs[i])), "%7.1f");
  }
  std::printf("  seconds\n");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name.c_str(), kLabelWidth,
                                 tovarin::bench::spread_of(times(outcome.runs[i])), "%7.3f s");
  }
  std::printf("  connections that carried requests / the most open at once, per round (%s)\n",
              site.relay ? "through the relay" : "counted in the client");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::printf("  %-*s", kLabelWidth, clients[i].name.c_str());
    for (const Run& run : outcome.runs[i]) std::printf(" %4zu/%-2zu", run.carried, run.peak);
    if (clients[i].tovarin) std::printf("   bound of open ones %zu", connection_bound(clients[i]));
    std::printf("\n");
  }
  std::printf("  pages per second, within each round\n");
  for (const RatioLine& line : lines) {
    const std::string label = clients[line.a].name + " / " + clients[line.b].name;
    char goal[64] = "";
    if (line.goal > 0) std::snprintf(goal, sizeof goal, "(goal: median >= %.2f)", line.goal);
    tovarin::bench::print_spread(label.c_str(), 34,
                                 tovarin::bench::spread_of(ratios(pages_per_second(outcome.runs[line.a]),
                                                                  pages_per_second(outcome.runs[line.b]))),
                                 "%6.2f", goal);
  }
}

// The plan's limits on a far site, beside the measured times of its
// tovarin-crawl clients (0: --parallel 1, 1: default, 2: --parallel 8).
void print_limits(const Site& site, const std::string& depth, std::chrono::milliseconds rtt,
                  const std::function<tovarin::Bytes(const tovarin::Text&)>& body_of, const Outcome& outcome) {
  using tovarin::bench::round_trip_fetch_cost;
  using tovarin::bench::simulate_plan;
  const auto limit = [&](int transfers, bool kept) {
    return simulate_plan(site.start, depth, transfers, round_trip_fetch_cost(rtt, kept), body_of);
  };
  const tovarin::bench::PlanLimit cold1 = limit(1, false);
  const tovarin::bench::PlanLimit kept1 = limit(1, true);
  const tovarin::bench::PlanLimit cold6 = limit(tovarin::kDefaultTransfers, false);
  const tovarin::bench::PlanLimit kept6 = limit(tovarin::kDefaultTransfers, true);
  // The default runs 8 here, where round trips decide its fetches.
  static_assert(tovarin::kFarTransfers == 8);
  const tovarin::bench::PlanLimit cold8 = limit(8, false);
  const tovarin::bench::PlanLimit kept8 = limit(8, true);
  const double one_median = tovarin::bench::median(times(outcome.runs[0]));
  const double default_median = tovarin::bench::median(times(outcome.runs[1]));
  const double eight_median = tovarin::bench::median(times(outcome.runs[2]));
  std::printf("  the plan's limit (%zu fetches, %zu listed; each fetch its round trips of %lld ms), every fetch on a "
              "new connection / connections kept\n",
              cold1.fetches, cold1.listed, static_cast<long long>(rtt.count()));
  std::printf("    one at a time: %8.3f s / %8.3f s    --parallel 1 median %8.3f s (%.2f x the limit kept)\n",
              cold1.time.count(), kept1.time.count(), one_median, one_median / kept1.time.count());
  std::printf("    %d transfers:   %8.3f s / %8.3f s\n", tovarin::kDefaultTransfers, cold6.time.count(),
              kept6.time.count());
  std::printf("    8 transfers:   %8.3f s / %8.3f s    default median %8.3f s (%.2f x), --parallel 8 median %8.3f s "
              "(%.2f x the limit kept)\n",
              cold8.time.count(), kept8.time.count(), default_median, default_median / kept8.time.count(),
              eight_median, eight_median / kept8.time.count());
}

// The relative web's pages are named without an ending, which nginx sends
// as application/octet-stream, a type wget and wget2 read no links from. So
// every name gets this ending, the type by which nginx sends text/html.
constexpr const char* kPageEnding = ".html";

// A page of the relative web with kPageEnding after every link's name, and
// as many bytes fewer of its padding (which ends at its last "</p>"), so that
// the page keeps its length, which no other page has. Adding the same bytes
// to every name keeps the names' address keys apart as they were.
std::string with_html_names(const std::string& body) {
  constexpr std::string_view kLink = "href=\"/";
  const std::size_t ending = std::char_traits<char>::length(kPageEnding);
  std::string out;
  std::size_t links = 0;
  std::size_t at = 0;
  for (std::size_t found; (found = body.find(kLink, at)) != std::string::npos;) {
    const std::size_t close = body.find('"', found + kLink.size());
    if (close == std::string::npos) break;
    out.append(body, at, close - at);
    out += kPageEnding;
    ++links;
    at = close;
  }
  out.append(body, at, std::string::npos);
  const std::size_t padding_end = out.rfind("</p>");
  const std::size_t padding_start = out.rfind("<p>", padding_end);
  if (padding_end == std::string::npos || padding_start == std::string::npos ||
      padding_end - padding_start - 3 < links * ending) {
    throw std::runtime_error("a generated page has too little padding for its links' endings");
  }
  out.erase(padding_end - links * ending, links * ending);
  return out;
}

// The system's CA bundle followed by the test CA: what a user who trusts
// the CA without root hands a program.
std::string write_ca_bundle(const tovarin::test::TempDir& dir, const tovarin::test::TestCertificateAuthority& ca) {
  const std::string system = tovarin::test::read_file(kSystemBundle);
  if (system.empty()) throw std::runtime_error(std::string("cannot read the system's CA bundle ") + kSystemBundle);
  std::string bundle = system;
  if (bundle.back() != '\n') bundle += '\n';
  bundle += tovarin::test::read_file(ca.ca_file());
  return dir.write("ca-bundle.pem", bundle).string();
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string depth = argc > 3 ? argv[3] : "4";
  const long rtt_ms = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 20;
  if (argc > 5 || pages < 1 || pages > 50000 || rounds < 1 || rounds > 50 || rtt_ms < 0 || rtt_ms > 2000 ||
      rtt_ms % 2 != 0) {
    std::fprintf(stderr, "usage: %s [PAGES (1..50000)] [ROUNDS (1..50)] [DEPTH] [RTT_MS (even, 0..2000)]\n", argv[0]);
    return 2;
  }
  const std::chrono::milliseconds rtt(rtt_ms);
  const std::chrono::milliseconds one_way = rtt / 2;

  // The sites are on loopback: no proxy of the environment may stand
  // between them and the clients.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "HTTP_PROXY"}) {
    ::unsetenv(name);
  }

  tovarin::test::TestCertificateAuthority ca;
  const tovarin::test::IssuedCertificate certificate = ca.issue("far", {}, {kTlsNginx, kTlsRelay});
  tovarin::test::TempDir work;
  const std::string ca_bundle = write_ca_bundle(work, ca);
  ::setenv("SSL_CERT_FILE", ca_bundle.c_str(), 1);

  // The http site: absolute links to the relay.
  tovarin::test::TempDir http_root;
  std::map<std::string, std::string> http_pages;  // target → body
  const tovarin::test::GeneratedSite http_site = tovarin::test::make_plain_web_site(
      [&](const std::string& target, const std::string& body) { http_pages[target] = body; }, kHttpRelay, pages, 8,
      2026);
  {
    std::map<std::string, std::string> files;
    for (const auto& [target, body] : http_pages) files[target == "/" ? "/index.html" : target] = body;
    tovarin::test::write_site(http_root.path(), files);
  }
  // The https site: links "/NAME.html", every address answered by its last
  // segment.
  tovarin::test::TempDir tls_root;
  std::map<std::string, std::string> tls_pages;  // "/NAME.html" or "/" → body
  const tovarin::test::GeneratedSite tls_site = tovarin::test::make_relative_web_site(
      [&](const std::string& target, const std::string& body) {
        tls_pages[target == "/" ? target : target + kPageEnding] = with_html_names(body);
      },
      pages, 8, 2026);
  {
    std::map<std::string, std::string> files;
    for (const auto& [target, body] : tls_pages) files[target == "/" ? "/index.html" : target] = body;
    tovarin::test::write_site(tls_root.path(), files);
  }

  tovarin::test::NginxServer http_nginx(http_root.path(), kHttpNginx);
  tovarin::test::NginxServer tls_nginx(
      tls_root.path(), kTlsNginx,
      {.tls_cert_file = certificate.cert_file, .tls_key_file = certificate.key_file, .by_last_segment = true});
  tovarin::test::FarRelay http_relay(kHttpRelay, 80, kHttpNginx, 80, one_way);
  tovarin::test::FarRelay tls_relay(kTlsRelay, 443, kTlsNginx, 443, one_way);

  const Site far_http{"http, far", "http://" + std::string(kHttpRelay) + "/", &http_nginx, &http_relay};
  const Site far_https{"https, far", "https://" + std::string(kTlsRelay) + "/", &tls_nginx, &tls_relay};
  const tovarin::bench::ConnectionCounter near_counter(kTlsNginx, 443);
  const Site near_https{"https on loopback", "https://" + std::string(kTlsNginx) + "/", &tls_nginx, nullptr,
                        &near_counter};

  const std::vector<Client> far_clients = {
      {"--parallel 1", {TOVARIN_CRAWL_BINARY, "--parallel", "1"}, true, 1},
      // Without --parallel: 6 transfers, 8 once round trips decide its
      // fetches, as on this far server; bound by the larger.
      {"default", {TOVARIN_CRAWL_BINARY}, true, tovarin::kFarTransfers},
      {"--parallel 8", {TOVARIN_CRAWL_BINARY, "--parallel", "8"}, true, 8},
      {"wget", {"/usr/bin/wget", "--spider", "-r"}, false},
      {"wget2 (8 threads)", {"/usr/bin/wget2", "--spider", "-r", "--max-threads=8"}, false},
  };
  const std::vector<Client> near_clients = {far_clients[0], far_clients[1], far_clients[3]};
  tovarin::test::TempDir scratch;
  const std::string scratch_dir = scratch.path().string();

  std::printf("sites: %zu pages with the root (http %.1f MB, https %.1f MB), 1 to 16 links a page, depth %s\n",
              http_site.targets.size(), static_cast<double>(http_site.total_bytes) / 1e6,
              static_cast<double>(tls_site.total_bytes) / 1e6, depth.c_str());
  std::printf("far: a relay holding every byte %lld ms each way (a round trip of %lld ms), nginx behind it; "
              "%d rounds\n",
              static_cast<long long>(one_way.count()), static_cast<long long>(2 * one_way.count()), rounds);
  std::printf("the CA trusted through SSL_CERT_FILE=%s (tovarin-crawl) and --ca-certificate (wget, wget2)\n\n",
              ca_bundle.c_str());

  const auto http_body = [&](const tovarin::Text& address) -> tovarin::Bytes {
    const std::string origin = "http://" + std::string(kHttpRelay);
    std::string target = address.size() > origin.size() ? address.substr(origin.size()) : "/";
    const auto page = http_pages.find(target);
    return page == http_pages.end() ? tovarin::Bytes() : page->second;
  };
  const auto tls_body = [&](const tovarin::Text& address) -> tovarin::Bytes {
    // By the last segment, as nginx answers.
    const std::string scheme_and_host = "https://" + std::string(kTlsRelay);
    const std::string last = address == scheme_and_host ? "" : address.substr(address.find_last_of('/') + 1);
    const auto page = tls_pages.find(last.empty() ? "/" : "/" + last);
    return page == tls_pages.end() ? tovarin::Bytes() : page->second;
  };

  bool all_same = true;
  bool all_within = true;
  const auto account = [&](const Outcome& outcome) {
    all_same = all_same && outcome.same;
    all_within = all_within && outcome.within_bound;
  };

  std::printf("%s (%s):\n", far_http.name.c_str(), far_http.start.c_str());
  const Outcome http_outcome = run_rounds(far_http, far_clients, rounds, depth, scratch_dir, ca_bundle);
  account(http_outcome);
  std::printf("\n%s (%s):\n", far_https.name.c_str(), far_https.start.c_str());
  const Outcome https_outcome = run_rounds(far_https, far_clients, rounds, depth, scratch_dir, ca_bundle);
  account(https_outcome);
  std::printf("\n%s (%s):\n", near_https.name.c_str(), near_https.start.c_str());
  const Outcome near_outcome = run_rounds(near_https, near_clients, rounds, depth, scratch_dir, ca_bundle);
  account(near_outcome);

  std::printf("\n==== summary\n");
  // Clients: 0 --parallel 1, 1 default, 2 --parallel 8, 3 wget, 4 wget2.
  print_summary(far_http, far_clients, http_outcome, {{1, 4, 1.8}, {0, 3, 1.8}, {2, 4, 0}, {1, 0, 0}});
  print_limits(far_http, depth, 2 * one_way, http_body, http_outcome);
  print_summary(far_https, far_clients, https_outcome, {{1, 4, 1.8}, {0, 3, 1.8}, {2, 4, 0}, {1, 0, 0}});
  print_limits(far_https, depth, 2 * one_way, tls_body, https_outcome);
  // Near: 0 --parallel 1, 1 default, 2 wget.
  print_summary(near_https, near_clients, near_outcome, {{0, 2, 2.0}, {1, 2, 2.5}, {1, 0, 0}});

  if (!all_same) std::printf("\nWARNING: a tovarin-crawl run did not repeat --parallel 1 (see DIFFERENT above)\n");
  if (!all_within) std::printf("\nWARNING: a tovarin-crawl run held more connections than its bound (see OVER)\n");
  return all_same && all_within ? 0 : 1;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
