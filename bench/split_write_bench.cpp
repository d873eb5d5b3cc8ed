// Whole-site crawl speed against a server that writes each answer's headers
// and its body in two separate writes with Nagle's algorithm on, as Python's
// http.server does: on a kept connection the body waits behind the headers
// until the client acknowledges them, so a client that delays that
// acknowledgement waits for it on every page. Side by side in one run:
//   - tovarin-crawl --parallel 1 and tovarin-crawl as it runs by default,
//     each against the server keeping connections (HTTP/1.1, keep-alive
//     when asked, Content-Length) and against the same server closing each
//     connection after its answer (HTTP/1.0);
//   - wget --spider -r (one kept connection) against the keeping server.
//
//   split_write_bench [PAGES] [ROUNDS] [DEPTH]   (defaults: 300 pages, 5 rounds, depth 3)
//
// Needs root (the server listens on port 80 of 127.0.84.245: links carry no
// port) and /usr/bin/wget. The site is a tree of fanout 7, every page also
// linking home. The server runs in this process and serves each connection
// on a thread of its own. The clients take turns within each round, in
// forward order in odd rounds and backward in even ones. Prints per run the
// pages per second (the GETs the server served over the run's time) and the
// connections the server accepted; at the end the medians and the ratios
// taken within each round: kept / closing for each tovarin-crawl mode, and
// tovarin-crawl --parallel 1 / wget. Every tovarin-crawl run must list what
// the first --parallel 1 run listed, else the run says DIFFERENT and the
// benchmark ends with status 1.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchmark.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/keep_alive_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovarin::bench::Clock;
using tovarin::bench::seconds;
using tovarin::test::ChildResult;

// An address of this benchmark's own, beside those of
// tests/support/loopback_addresses.h (none of which is 127.0.84.245).
constexpr const char* kHost = "127.0.84.245";

// A server on port 80 that answers every request with its headers in one
// write and its body (for GET) in another, Nagle's algorithm left on.
class SplitWriteServer {
 public:
  enum class Mode {
    keep,   // HTTP/1.1; keeps a connection whose request asks for it
    close,  // HTTP/1.0; closes every connection after its answer
  };
  static constexpr std::chrono::milliseconds kIdleTimeout{10000};
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

  explicit SplitWriteServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), listener_(kHost, 80, [this](int fd) { serve(fd); }, /*non_blocking=*/true) {}
  ~SplitWriteServer() { listener_.stop(); }
  SplitWriteServer(const SplitWriteServer&) = delete;
  SplitWriteServer& operator=(const SplitWriteServer&) = delete;

  void set_mode(Mode mode) { mode_ = mode; }
  std::size_t gets() const { return gets_; }
  std::size_t requests() const { return requests_; }
  std::size_t accepted() const { return listener_.accepted(); }
  // Waits (at most `timeout`) until every accepted connection has ended;
  // whether they all have.
  bool wait_until_none_open(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (ended_ < listener_.accepted()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  static constexpr int kPollSliceMs = 20;

  // The next request (up to its blank line) into `request`, bytes after it
  // left in `pending`; false when the client went, stayed idle or sent no
  // whole request in time.
  bool read_request(int fd, std::string& pending, std::string& request) const {
    const auto idle_end = Clock::now() + kIdleTimeout;
    auto request_end = pending.empty() ? Clock::time_point::max() : Clock::now() + kRequestTimeout;
    char buffer[4096];
    for (;;) {
      const std::size_t blank = pending.find("\r\n\r\n");
      if (blank != std::string::npos) {
        request = pending.substr(0, blank + 4);
        pending.erase(0, blank + 4);
        return true;
      }
      const auto now = Clock::now();
      if (listener_.stopping() || (pending.empty() && now >= idle_end) || now >= request_end ||
          pending.size() > kMaxRequestBytes) {
        return false;
      }
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, kPollSliceMs) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      if (pending.empty()) request_end = Clock::now() + kRequestTimeout;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // One write of `bytes` as far as the socket takes them at once, the rest
  // as it drains; false when the client goes or stalls for 30 s.
  bool write_all(int fd, const std::string& bytes) const {
    std::size_t done = 0;
    auto last_progress = Clock::now();
    while (done < bytes.size()) {
      if (listener_.stopping()) return false;
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        last_progress = Clock::now();
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() - last_progress > 30s) return false;
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, kPollSliceMs);
    }
    return true;
  }

  // Our close, the client given a moment (at most 2 s) to close first so
  // that no unread byte turns it into a reset.
  void close_cleanly(int fd) const {
    ::shutdown(fd, SHUT_WR);
    const auto end = Clock::now() + 2s;
    char buffer[4096];
    while (!listener_.stopping() && Clock::now() < end) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, kPollSliceMs) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
  }

  void serve(int fd) {
    struct Ended {
      std::atomic<std::size_t>& ended;
      ~Ended() { ++ended; }
    } ended{ended_};
    std::string pending;
    for (;;) {
      std::string request;
      if (!read_request(fd, pending, request)) return;
      ++requests_;
      const Mode mode = mode_;
      const bool head = request.starts_with("HEAD ");
      const auto page = pages_.find(tovarin::test::request_target(request));
      const bool found = page != pages_.end();
      const std::string body = found ? page->second : std::string("not found\n");
      const bool kept = mode == Mode::keep && tovarin::test::asks_to_keep(request);
      std::string headers = std::string(mode == Mode::keep ? "HTTP/1.1 " : "HTTP/1.0 ") +
                            (found ? "200 OK" : "404 Not Found") +
                            "\r\nContent-Type: " + (found ? "text/html" : "text/plain") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      if (mode == Mode::keep) {
        if (!kept) {
          headers += "Connection: close\r\n";
        } else if (request.substr(0, request.find("\r\n")).ends_with("HTTP/1.0")) {
          headers += "Connection: keep-alive\r\n";
        }
      }
      headers += "\r\n";
      if (!head) ++gets_;
      if (!write_all(fd, headers)) return;
      if (!head && !write_all(fd, body)) return;
      if (!kept) {
        close_cleanly(fd);
        return;
      }
    }
  }

  const std::map<std::string, std::string> pages_;
  std::atomic<Mode> mode_{Mode::keep};
  std::atomic<std::size_t> gets_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> ended_{0};
  tovarin::test::LoopbackListener listener_;  // last: its threads use the members above
};

struct Client {
  const char* name;
  std::vector<std::string> argv;  // START and DEPTH follow for tovarin-crawl
  SplitWriteServer::Mode mode;
  bool tovarin = true;
};

struct Run {
  double pages_per_second = 0;
  double took = 0;
  std::size_t gets = 0;
  std::size_t requests = 0;
  std::size_t connections = 0;
  std::size_t listed = 0;
  bool same = true;
};

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

}  // namespace

int benchmark_main(int argc, char** argv) {
  const std::size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string depth = argc > 3 ? argv[3] : "3";
  if (pages < 1 || pages > 20000 || rounds < 1 || rounds > 50) {
    std::fprintf(stderr, "usage: %s [PAGES (1..20000)] [ROUNDS (1..50)] [DEPTH]\n", argv[0]);
    return 2;
  }

  // The tree, written out and read back as the server's pages.
  tovarin::test::TempDir root;
  tovarin::test::TempDir scratch;
  const tovarin::test::GeneratedSite site = tovarin::test::write_tree_site(root.path(), kHost, pages, 7);
  std::map<std::string, std::string> served;
  for (const std::string& target : site.targets) {
    served[target] = tovarin::test::read_file(target == "/" ? root.path() / "index.html" : root.path() / target.substr(1));
  }
  SplitWriteServer server(std::move(served));
  std::printf("site: %zu pages with the root, %.2f MB, a tree of fanout 7 with a link home on every page, depth %s;\n"
              "server on %s:80 writing headers and body apart, Nagle on, a thread per connection\n",
              site.targets.size(), static_cast<double>(site.total_bytes) / 1e6, depth.c_str(), kHost);

  using Mode = SplitWriteServer::Mode;
  const std::vector<Client> clients = {
      {"tovarin --parallel 1, kept", {TOVARIN_CRAWL_BINARY, "--parallel", "1"}, Mode::keep},
      {"tovarin default, kept", {TOVARIN_CRAWL_BINARY}, Mode::keep},
      {"tovarin --parallel 1, closing", {TOVARIN_CRAWL_BINARY, "--parallel", "1"}, Mode::close},
      {"tovarin default, closing", {TOVARIN_CRAWL_BINARY}, Mode::close},
      {"wget --spider -r, kept", {"/usr/bin/wget", "--spider", "-r", "-q", "-l", depth, "-P", scratch.path().string()},
       Mode::keep, false},
  };
  enum { kP1Kept, kDefaultKept, kP1Closing, kDefaultClosing, kWget };

  std::vector<std::vector<double>> rates(clients.size());
  std::string first_listing;
  bool have_first = false;
  bool all_same = true;
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t turn = 0; turn < clients.size(); ++turn) {
      const std::size_t i = tovarin::bench::client_in_turn(round, turn, clients.size());
      const Client& client = clients[i];
      std::vector<std::string> argv = client.argv;
      argv.push_back(tovarin::test::site_start(kHost));
      if (client.tovarin) argv.push_back(depth);
      server.wait_until_none_open(5s);
      server.set_mode(client.mode);
      const std::size_t gets = server.gets();
      const std::size_t requests = server.requests();
      const std::size_t accepted = server.accepted();
      const ChildResult r = tovarin::test::run_child(argv, 600s);
      Run run;
      run.took = seconds(r.elapsed);
      server.wait_until_none_open(5s);
      run.gets = server.gets() - gets;
      run.requests = server.requests() - requests;
      run.connections = server.accepted() - accepted;
      run.pages_per_second = static_cast<double>(run.gets) / run.took;
      const char* verdict = "";
      if (client.tovarin) {
        run.listed = tovarin::test::lines_of(r.out).size();
        const bool ok = !r.timed_out && r.exit_code == 0;
        if (!have_first && i == kP1Kept && ok) {
          first_listing = r.out;
          have_first = true;
        }
        run.same = ok && have_first && r.out == first_listing;
        verdict = run.same ? "same" : "DIFFERENT";
        all_same = all_same && run.same;
      } else if (r.timed_out) {
        verdict = "timed out";
      }
      rates[i].push_back(run.pages_per_second);
      std::printf("round %d  %-30s %8.1f pages/s  %7.3f s  GETs %zu  requests %zu  connections %zu", round,
                  client.name, run.pages_per_second, run.took, run.gets, run.requests, run.connections);
      if (client.tovarin) {
        std::printf("  listed %zu  %s\n", run.listed, verdict);
      } else {
        std::printf("  (exit %d)%s%s\n", r.exit_code, *verdict ? "  " : "", verdict);
      }
      std::fflush(stdout);
    }
  }

  std::printf("\n%d rounds (min/median/max over the rounds):\n", rounds);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    tovarin::bench::print_spread(clients[i].name, 34, tovarin::bench::spread_of(rates[i]), "%8.1f", "pages/s");
  }
  tovarin::bench::print_spread("--parallel 1: kept / closing", 34,
                               tovarin::bench::spread_of(ratios(rates[kP1Kept], rates[kP1Closing])), "%8.2f",
                               "(per round)");
  tovarin::bench::print_spread("default: kept / closing", 34,
                               tovarin::bench::spread_of(ratios(rates[kDefaultKept], rates[kDefaultClosing])), "%8.2f",
                               "(per round)");
  tovarin::bench::print_spread("--parallel 1 / wget (both kept)", 34,
                               tovarin::bench::spread_of(ratios(rates[kP1Kept], rates[kWget])), "%8.2f",
                               "(per round)");
  if (!all_same) {
    std::printf("DIFFERENT: a tovarin-crawl run did not list what the first --parallel 1 run listed\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) { return tovarin::bench::run_benchmark(benchmark_main, argc, argv); }
