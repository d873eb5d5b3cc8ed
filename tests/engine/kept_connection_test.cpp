// Connections kept between fetches, seen from the servers: which requests
// ask for keep-alive, which connection carries each request, when a request
// is sent again, when kept connections close, and that crawls one page at a
// time and side by side list, count and request exactly what a crawl without
// kept connections does, whatever the server does with its connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/crawl_walk.h"
#include "engine/fetch_limits.h"
#include "engine/page_fetch.h"
#include "engine/parallel_page_source.h"
#include "tests/support/access_log.h"
#include "tests/support/far_relay.h"
#include "tests/support/generated_site.h"
#include "tests/support/keep_alive_server.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/raw_listener.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"
#include "tests/support/serial_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::KeepAlivePolicy;
using test::KeepAliveServer;
using test::ServedRequest;
using Version = KeepAlivePolicy::Version;
using Break = KeepAlivePolicy::Break;

constexpr const char* kHost = "site.test";

// The fetcher asks a server to keep the connection with this one line,
// right after its Accept line; nothing else of the request changes.
const std::string kAcceptLine = "\r\nAccept: */*\r\n";
const std::string kKeepAliveLine = "Connection: keep-alive\r\n";

bool asks_keep_alive(const std::string& raw) { return raw.find(kAcceptLine + kKeepAliveLine) != std::string::npos; }

// The request as it would go without asking for keep-alive.
std::string without_keep_alive(std::string raw) {
  const std::size_t at = raw.find(kAcceptLine + kKeepAliveLine);
  if (at != std::string::npos) raw.erase(at + kAcceptLine.size(), kKeepAliveLine.size());
  return raw;
}

FetchOptions options_with(std::vector<std::string> connect_to) {
  return {.connect_timeout = 10s, .stall_timeout = 10s, .connect_to = std::move(connect_to), .proxies = ProxyRules{}};
}

// What one crawl did: everything it said to its host, its counters, and
// what the server saw of it.
struct CrawlRecord {
  std::vector<std::string> calls;
  std::int32_t valid = 0;
  std::int32_t total = 0;
  std::vector<ServedRequest> requests;
  std::size_t connections = 0;
  std::size_t idle_closes = 0;

  // The requests that were answered, without their keep-alive line, sorted
  // (their order is all that may change between crawls).
  std::vector<std::string> answered() const {
    std::vector<std::string> out;
    for (const ServedRequest& r : requests)
      if (r.answered) out.push_back(without_keep_alive(r.bytes));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t reused() const {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [](const ServedRequest& r) { return r.answered && r.position > 0; }));
  }
};

// Runs one crawl with `pages`, then lets `pages` go (so that its connections
// close) and waits for the server to see every connection end.
CrawlRecord record_crawl(std::function<PageSource&()> make_pages, std::function<void()> drop_pages,
                         const KeepAliveServer& server, const std::string& depth,
                         std::chrono::milliseconds pause_every_third_pump = 0ms) {
  test::RecordingHost host(test::site_start(kHost), depth);
  int pumps = 0;
  if (pause_every_third_pump > 0ms) {
    host.on_pump = [&] {
      if (++pumps % 3 == 0) std::this_thread::sleep_for(pause_every_third_pump);
      return true;
    };
  }
  CrawlRecord record;
  {
    CrawlEngine engine(make_pages());
    engine.load_download_types();
    engine.start_crawl(host);
    record.valid = engine.valid_count();
    record.total = engine.total_count();
  }
  drop_pages();
  server.wait_until_none_open(10s);
  record.calls = host.calls;
  record.requests = server.requests();
  record.connections = server.connection_count();
  record.idle_closes = server.closed_when_idle();
  return record;
}

CrawlRecord one_at_a_time(const KeepAliveServer& server, const std::string& depth,
                          std::chrono::milliseconds pause = 0ms) {
  std::optional<PageFetcher> fetcher;
  return record_crawl(
      [&]() -> PageSource& { return fetcher.emplace(options_with({server.connect_to_rule(kHost)})); },
      [&] { fetcher.reset(); }, server, depth, pause);
}

CrawlRecord side_by_side(const KeepAliveServer& server, const std::string& depth, int transfers,
                         std::chrono::milliseconds pause = 0ms) {
  std::optional<ParallelPageSource> pages;
  return record_crawl(
      [&]() -> PageSource& {
        pages.emplace(transfers, options_with({server.connect_to_rule(kHost)}));
        pages->TEST_plan_from_the_start();
        return *pages;
      },
      [&] { pages.reset(); }, server, depth, pause);
}

// Crawls for `host` one page at a time (`transfers` 1: a plain fetcher) or
// side by side, planned from the start; the page source, and with it every
// kept connection, is gone when this returns.
void crawl_and_let_go(const FetchOptions& options, int transfers, test::RecordingHost& host) {
  std::optional<PageFetcher> fetcher;
  std::optional<ParallelPageSource> parallel;
  PageSource* pages = nullptr;
  if (transfers == 1) {
    pages = &fetcher.emplace(options);
  } else {
    pages = &parallel.emplace(transfers, options);
    parallel->TEST_plan_from_the_start();
  }
  CrawlEngine engine(*pages);
  engine.load_download_types();
  engine.start_crawl(host);
}

// A small web of pages on one host (absolute links between them).
std::map<std::string, std::string> small_site() {
  std::map<std::string, std::string> pages;
  test::make_plain_web_site([&](const std::string& target, const std::string& body) { pages[target] = body; }, kHost,
                            24, 3, 11);
  return pages;
}

void serve(KeepAliveServer& server, const std::map<std::string, std::string>& pages) {
  for (const auto& [target, body] : pages) server.add_page(target, body);
}

// How each request of a crawl asked: none of them in any other way than
// the one keep-alive line, and, when the server taught the fetchers that
// they may ask, only the first request of each fetcher without it.
void expect_keep_alive_lines(const CrawlRecord& record, bool asks, std::size_t fetchers) {
  std::size_t plain = 0;
  for (const ServedRequest& r : record.requests) {
    EXPECT_TRUE(test::header_lines(without_keep_alive(r.bytes), "Connection").empty()) << r.bytes;
    if (!asks_keep_alive(r.bytes)) ++plain;
  }
  if (asks) {
    EXPECT_GE(plain, 1u) << "the first request of an origin asks for nothing";
    EXPECT_LE(plain, fetchers);
  } else {
    EXPECT_EQ(plain, record.requests.size()) << "a server that never answered HTTP/1.1 is never asked";
  }
}

// The request a break took, sent once more on a fresh connection; or none.
// One page at a time the break must come (the third request goes on a kept
// connection); side by side it comes unless no connection was reused, which
// a fetcher may choose on a busy machine (a server slow to answer a new
// connection looks like one that serves one connection at a time).
void expect_breaks(const CrawlRecord& record, bool breaks, bool surely) {
  std::vector<ServedRequest> broken;
  for (const ServedRequest& r : record.requests)
    if (!r.answered) broken.push_back(r);
  if (breaks && !surely) {
    ASSERT_LE(broken.size(), 1u);
  } else {
    ASSERT_EQ(broken.size(), breaks ? 1u : 0u);
  }
  if (broken.empty()) return;
  EXPECT_GT(broken.front().position, 0u) << "only a kept connection breaks";
  const auto again = std::count_if(record.requests.begin(), record.requests.end(), [&](const ServedRequest& r) {
    return r.answered && r.bytes == broken.front().bytes && r.position == 0 &&
           r.connection > broken.front().connection;
  });
  EXPECT_GE(again, 1) << "sent again on a fresh connection: " << broken.front().bytes;
}

// ---------------------------------------------------------------------------
// Which requests ask for keep-alive.

// The fetcher asks an origin for keep-alive when that origin's server last
// answered with HTTP/1.1 (or HTTP/1.0 and keep-alive); an origin is the
// scheme, host and port, and the proxy the request goes through. The
// scripted servers close every connection, so only the asking is seen here.
// Origin "a" is a server's own address and port, fetched direct and through
// a proxy; "b" another host name routed to the same server; "c" the same
// address at another port.
TEST(KeptConnectionRequests, AskForKeepAliveWhereTheOriginsServerLastAnsweredHttp11) {
  test::ScriptedServer origin;
  test::ScriptedServer other_port;
  test::ScriptedServer proxy;
  const std::string answer11 = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
  const std::string answer10 = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx";
  const std::string answer10_kept = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx";
  const std::string missing11 = "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
  struct Step {
    char origin;  // 'a', 'b' or 'c'
    const char* target;
    bool via_proxy;
    const std::string& answer;
    bool asks;
    const char* why;
  };
  const std::vector<Step> steps = {
      {'a', "/1", false, answer11, false, "the origin's first request"},
      {'a', "/2", false, answer10, true, "its server answered HTTP/1.1"},
      {'a', "/3", false, answer10_kept, false, "its server last answered HTTP/1.0"},
      {'a', "/4", false, answer11, true, "HTTP/1.0 with keep-alive"},
      {'b', "/5", false, answer11, false, "another host"},
      {'c', "/6", false, answer11, false, "another port"},
      {'a', "/7", true, answer11, false, "through a proxy"},
      {'a', "/8", true, missing11, true, "through the proxy again"},
      {'a', "/9", false, answer11, true, "direct again"},
      {'b', "/10", false, answer11, true, "the other host again"},
      {'c', "/11", false, answer11, true, "the other port again"},
      {'a', "/12", true, answer11, true, "a 404 of HTTP/1.1 through the proxy"},
  };
  const auto address_of = [&](const Step& step) {
    switch (step.origin) {
      case 'a': return origin.url(step.target);
      case 'b': return "http://b.test" + std::string(step.target);
      default: return other_port.url(step.target);
    }
  };
  const auto server_of = [&](const Step& step) -> const test::ScriptedServer& {
    return step.via_proxy ? proxy : step.origin == 'c' ? other_port : origin;
  };
  for (const Step& step : steps) {
    if (step.via_proxy) {
      proxy.add_raw(address_of(step), step.answer);
    } else {
      (step.origin == 'c' ? other_port : origin).add_raw(step.target, step.answer);
    }
  }
  bool via_proxy = false;
  FetchOptions options = options_with({origin.connect_to_rule("b.test")});
  options.proxy_decision = [&](const ProxyQuery&) -> std::optional<std::string> {
    return via_proxy ? proxy.url("") : std::string();
  };
  PageFetcher fetcher(options);
  std::vector<std::string> sent;
  for (const Step& step : steps) {
    SCOPED_TRACE(address_of(step) + (step.via_proxy ? " through the proxy: " : ": ") + step.why);
    via_proxy = step.via_proxy;
    const test::ScriptedServer& server = server_of(step);
    const std::size_t before = server.request_count();
    EXPECT_EQ(fetcher.fetch_page(address_of(step)), "x");
    ASSERT_EQ(server.request_count(), before + 1);
    sent.push_back(server.requests().back());
    EXPECT_EQ(asks_keep_alive(sent.back()), step.asks) << sent.back();
  }
  // Asking changes nothing else: each request is, but for the line, the one
  // a fetcher that knows no server sends.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    via_proxy = steps[i].via_proxy;
    PageFetcher fresh(options);
    fresh.fetch_page(address_of(steps[i]));
    const std::string plain = server_of(steps[i]).requests().back();
    EXPECT_FALSE(asks_keep_alive(plain));
    EXPECT_EQ(without_keep_alive(sent[i]), plain) << address_of(steps[i]);
  }
}

// A server is asked to keep connections only once an answer read to the
// end of its connection was exactly as long as its Content-Length said: one
// whose body runs past it, or that announces none, keeps getting requests
// whose bodies are read to the end of the connection, so nothing of them is
// cut.
TEST(KeptConnectionRequests, AskOnlyAServerWhoseBodiesKeepToTheirContentLength) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"as long as announced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "body", true},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger body", "longer body", false},
      {"shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort", "short", false},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server;
    server.add_raw("/1", c.answer);
    server.add_raw("/2", c.answer);
    PageFetcher fetcher(options_with({server.connect_to_rule(kHost)}));
    EXPECT_EQ(fetcher.fetch_page("http://site.test/1"), c.body);
    EXPECT_EQ(fetcher.fetch_page("http://site.test/2"), c.body);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(asks_keep_alive(requests[0]));
    EXPECT_EQ(asks_keep_alive(requests[1]), c.asks);
  }
}

// ---------------------------------------------------------------------------
// When a request is sent again.

// A kept connection that the server resets or closes as the next request
// arrives, before a byte of answer: the request goes once more, on a fresh
// connection, and the fetch brings its page.
TEST(KeptConnectionRetry, ARequestOnABrokenKeptConnectionIsSentOnceMoreOnAFreshOne) {
  for (const Break how : {Break::reset, Break::close}) {
    SCOPED_TRACE(how == Break::reset ? "reset" : "closed");
    KeepAliveServer server({.idle_timeout = 30s, .break_once = how});
    for (const char* target : {"/a", "/b", "/c", "/d"}) server.add_page(target, std::string("page ") + target);
    PageFetcher fetcher(options_with({server.connect_to_rule(kHost)}));
    for (const char* target : {"/a", "/b", "/c", "/d"}) {
      EXPECT_EQ(fetcher.fetch_page(std::string("http://site.test") + target), std::string("page ") + target);
    }
    const std::vector<ServedRequest> log = server.requests();
    ASSERT_EQ(log.size(), 5u);
    // (target, connection, position, answered): the first request is
    // answered and its connection closed (it did not ask); the second opens
    // the kept one; the third breaks on it and goes again on a new one,
    // which the fourth reuses.
    const struct {
      const char* target;
      std::size_t connection;
      std::size_t position;
      bool answered;
    } expected[] = {
        {"/a", 1, 0, true}, {"/b", 2, 0, true}, {"/c", 2, 1, false}, {"/c", 3, 0, true}, {"/d", 3, 1, true}};
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(test::request_target(log[i].bytes), expected[i].target) << i;
      EXPECT_EQ(log[i].connection, expected[i].connection) << i;
      EXPECT_EQ(log[i].position, expected[i].position) << i;
      EXPECT_EQ(log[i].answered, expected[i].answered) << i;
    }
    EXPECT_EQ(log[2].bytes, log[3].bytes);
    EXPECT_EQ(server.connection_count(), 3u);
  }
}

// A request on a fresh connection that the server resets or closes before
// answering is never sent twice, whether it was the origin's first request
// or one that asked for keep-alive: the fetch ends with the empty body.
TEST(KeptConnectionRetry, ARequestOnAFreshConnectionIsNeverSentTwice) {
  const std::string answer11 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (const auto kind : {test::ServerReply::Kind::kResetAfter, test::ServerReply::Kind::kCloseAfter}) {
    for (const bool origin_known : {false, true}) {
      SCOPED_TRACE(std::string(kind == test::ServerReply::Kind::kResetAfter ? "reset" : "closed") +
                   (origin_known ? ", origin known" : ", first request"));
      test::ScriptedServer server;
      server.add_raw("/ok", answer11);
      server.add_fault("/broken", {.kind = kind, .bytes = answer11, .count = 0});
      PageFetcher fetcher(options_with({server.connect_to_rule(kHost)}));
      if (origin_known) {
        EXPECT_EQ(fetcher.fetch_page("http://site.test/ok"), "ok");
      }
      EXPECT_TRUE(fetcher.fetch_page("http://site.test/broken").empty());
      const std::vector<std::string> targets = server.request_targets();
      EXPECT_EQ(std::count(targets.begin(), targets.end(), "/broken"), 1);
      EXPECT_EQ(asks_keep_alive(server.requests().back()), origin_known);
      EXPECT_EQ(server.connection_count(), origin_known ? 2u : 1u);
    }
  }
}

// A fetch cut while its request waits on a kept connection ends cut short
// and opens no connection to send the request again, as a kept connection
// that died before a byte of answer otherwise would. The server holds the
// third request until the test has cut the fetch.
TEST(KeptConnectionRetry, ACutFetchOpensNoNewConnection) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool cut = false;
  test::RawListener server([&](test::RawListener::Connection& c) {
    for (int request = 0; request < 3; ++request) {
      const std::string raw = c.read_request();
      if (raw.rfind("GET ", 0) != 0) return;
      if (test::request_target(raw) == "/held") {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return cut || c.stopping(); });
        return;  // closes without a byte of answer
      }
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (raw.find("Connection: keep-alive") == std::string::npos) return;
    }
  });
  std::atomic<bool> interrupt{false};
  PageFetcher fetcher(
      {.connect_to = {"site.test:80:127.0.0.1:" + std::to_string(server.port())}, .proxies = ProxyRules{}},
      &interrupt);
  // The first request learns that the server keeps connections, the second
  // is kept.
  ASSERT_EQ(fetcher.fetch_page("http://site.test/a"), "ok");
  ASSERT_EQ(fetcher.fetch_page("http://site.test/b"), "ok");
  ASSERT_EQ(server.accepted(), 2u);

  std::thread stopper([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return held; })) return;
    interrupt.store(true);
    fetcher.cut_connection();
    cut = true;
    changed.notify_all();
  });
  const PageResult result = fetcher.fetch("http://site.test/held");
  stopper.join();
  EXPECT_TRUE(result.body.empty());
  EXPECT_EQ(result.details.error, FetchError::cut_short);
  EXPECT_EQ(server.accepted(), 2u) << "the cut fetch opened a connection to send its request again";
}

// ---------------------------------------------------------------------------
// Whole crawls, whatever the server does with its connections.

struct ServerCase {
  const char* name;
  KeepAlivePolicy policy;
  bool asks;   // fetchers learn from the server that they may ask for keep-alive
  bool keeps;  // the server keeps a connection that asks
  // Whether a crawl one page at a time used the right number of
  // connections for its `requests` requests.
  std::function<bool(std::size_t connections, std::size_t requests)> connections_one_at_a_time;
  const char* connections_rule;
  // Every third pump of the crawl sleeps this long (so that kept
  // connections idle).
  std::chrono::milliseconds pause = 0ms;
};

const std::vector<ServerCase>& server_cases() {
  static const auto each = [](std::size_t c, std::size_t r) { return c == r; };
  static const auto first_and_kept = [](std::size_t c, std::size_t) { return c == 2; };
  static const std::vector<ServerCase> cases = {
      {"HTTP/1.0, a close after each answer", {.version = Version::http10, .keep = false}, false, false, each,
       "one per request"},
      {"HTTP/1.0 with keep-alive", {.version = Version::http10}, true, true, first_and_kept,
       "the first request's, then the kept one"},
      {"HTTP/1.1, Connection: close on every answer", {.keep = false}, true, false, each, "one per request"},
      {"HTTP/1.1, connections kept", {}, true, true, first_and_kept, "the first request's, then the kept one"},
      {"HTTP/1.1, idle kept connections closed after 20 ms",
       {.idle_timeout = 20ms},
       true,
       true,
       [](std::size_t c, std::size_t r) { return c >= 3 && c <= r; },
       "more than two (the time-out closed kept ones), at most one per request",
       60ms},
      {"HTTP/1.1, at most 3 requests a connection",
       {.max_requests = 3},
       true,
       true,
       [](std::size_t c, std::size_t r) { return c == 1 + (r - 1 + 2) / 3; },
       "the first request's, then one per 3 requests"},
      {"HTTP/1.1, a kept connection reset once as a request arrives",
       {.break_once = Break::reset},
       true,
       true,
       [](std::size_t c, std::size_t) { return c == 3; },
       "the first request's, the kept one that broke, its successor"},
      {"HTTP/1.1, a kept connection closed once as a request arrives",
       {.break_once = Break::close},
       true,
       true,
       [](std::size_t c, std::size_t) { return c == 3; },
       "the first request's, the kept one that broke, its successor"},
  };
  return cases;
}

// Each server case, crawled one page at a time and side by side with 2 to 6
// transfers: the same listing, counters and conversation as a crawl of a
// server that closes every connection, every page requested as often (a
// request a break took being the one extra), and the connections each way
// of crawling should use.
TEST(KeptConnectionCrawl, SameCrawlWhateverTheServerDoesWithItsConnections) {
  const std::map<std::string, std::string> site = small_site();
  const std::string depth = "4";
  KeepAliveServer plain_server({.version = Version::http10, .keep = false});
  serve(plain_server, site);
  const CrawlRecord expected = one_at_a_time(plain_server, depth);
  ASSERT_GT(expected.valid, 12) << "the site should be crawled well beyond its root";
  ASSERT_EQ(expected.answered().size(), expected.requests.size());

  for (const ServerCase& c : server_cases()) {
    const bool breaks = c.policy.break_once != Break::none;
    for (const int transfers : {1, 2, 4, 6}) {
      SCOPED_TRACE(std::string(c.name) + (transfers == 1
                                              ? ", one page at a time"
                                              : ", side by side, " + std::to_string(transfers) + " transfers"));
      KeepAliveServer server(c.policy);
      serve(server, site);
      const CrawlRecord record =
          transfers == 1 ? one_at_a_time(server, depth, c.pause) : side_by_side(server, depth, transfers, c.pause);
      EXPECT_EQ(record.calls, expected.calls);
      EXPECT_EQ(record.valid, expected.valid);
      EXPECT_EQ(record.total, expected.total);
      EXPECT_EQ(record.answered(), expected.answered());
      expect_breaks(record, breaks, transfers == 1);
      expect_keep_alive_lines(record, c.asks, static_cast<std::size_t>(transfers));
      const std::size_t requests = record.requests.size();
      if (!c.keeps) {
        EXPECT_EQ(record.reused(), 0u) << "a connection carried two requests";
      }
      if (transfers == 1) {
        EXPECT_TRUE(c.connections_one_at_a_time(record.connections, requests))
            << record.connections << " connections for " << requests << " requests; expected " << c.connections_rule;
        if (c.pause > 0ms) {
          EXPECT_GT(record.idle_closes, 0u) << "the time-out never closed a kept connection";
        }
      } else if (c.keeps) {
        EXPECT_LE(record.connections, requests) << "connections opened and never used";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// When kept connections close.

// Every way a crawl or a fetcher ends closes its kept connection at once:
// the server (whose idle time-out is a minute away) sees every connection
// closed by the client while the fetcher or source still exists.
TEST(KeptConnectionEnds, EveryWayACrawlEndsClosesItsKeptConnections) {
  const std::map<std::string, std::string> site = small_site();
  using Check = std::function<void()>;
  const auto crawl_with = [](PageSource& pages) {
    test::RecordingHost host(test::site_start(kHost), "3");
    CrawlEngine engine(pages);
    engine.load_download_types();
    engine.start_crawl(host);
    EXPECT_GT(host.listed.size(), 5u);
  };
  const auto fetch_three = [](PageFetcher& fetcher) {
    for (const char* page : {"http://site.test/", "http://site.test/", "http://site.test/"})
      EXPECT_FALSE(fetcher.fetch_page(page).empty());
  };
  struct Ending {
    const char* name;
    std::function<void(const FetchOptions&, const Check&)> run;
  };
  const std::vector<Ending> endings = {
      {"a crawl one page at a time",
       [&](const FetchOptions& options, const Check& check) {
         PageFetcher fetcher(options);
         crawl_with(fetcher);
         check();
       }},
      {"a crawl side by side",
       [&](const FetchOptions& options, const Check& check) {
         ParallelPageSource pages(4, options);
         pages.TEST_plan_from_the_start();
         crawl_with(pages);
         check();
       }},
      {"the default side-by-side crawl",
       [&](const FetchOptions& options, const Check& check) {
         ParallelPageSource pages(ParallelOptions{.fetch = options});
         crawl_with(pages);
         check();
       }},
      {"PageFetcher::end_crawl",
       [&](const FetchOptions& options, const Check& check) {
         PageFetcher fetcher(options);
         fetch_three(fetcher);
         fetcher.end_crawl();
         check();
       }},
      {"PageFetcher::close",
       [&](const FetchOptions& options, const Check& check) {
         PageFetcher fetcher(options);
         fetch_three(fetcher);
         fetcher.close();
         check();
       }},
      {"an interrupt, then the cut",
       [&](const FetchOptions& options, const Check& check) {
         std::atomic<bool> interrupt{false};
         PageFetcher fetcher(options, &interrupt);
         fetch_three(fetcher);
         interrupt.store(true);
         fetcher.cut_connection();
         check();
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    KeepAliveServer server({.idle_timeout = 60s});
    serve(server, site);
    ending.run(options_with({server.connect_to_rule(kHost)}), [&] {
      EXPECT_TRUE(server.wait_until_none_open(5s)) << server.open_connections() << " connections still open";
      EXPECT_EQ(server.closed_when_idle(), 0u);
      // The server kept the connection of every request that asked.
      const std::vector<ServedRequest> log = server.requests();
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const ServedRequest& r) { return asks_keep_alive(r.bytes); }))
          << "no connection was kept";
    });
  }
}

// ---------------------------------------------------------------------------
// A server that serves one connection at a time.

// Pages "/p1" to "/pN" under host names "h0.test" to "hH.test", two pages
// running on one host, and the root on h0.test: each address a key of its
// own and each page a length of its own. Page k links to pages 9k + 1 to
// 9k + 9 (so that a crawl to depth 3 reaches most pages), then to `random`
// pages picked at random. A crawl thus goes from host to host, and comes
// back to each: a fetcher that keeps connections holds one to a host it
// has left, and reuses one now and then (a page and the next on one host).
struct ManyHostSite {
  std::map<std::string, std::string> pages;  // by target, whatever the host
  std::string start;
};

ManyHostSite many_host_site(std::size_t pages, std::size_t hosts, std::size_t random_links, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::set<std::int32_t> keys = {address_key("http://h0.test")};
  std::vector<std::string> addresses = {"http://h0.test/"};
  std::vector<std::string> targets = {"/"};
  for (std::size_t i = 1; i < pages; ++i) {
    const std::string origin = "http://h" + std::to_string((i - 1) / 2 % hosts) + ".test";
    std::string name = "/p" + std::to_string(i);
    for (char filler = 'a'; !keys.insert(address_key(origin + name)).second && filler <= 'z'; ++filler)
      name = "/p" + std::to_string(i) + filler;
    addresses.push_back(origin + name);
    targets.push_back(name);
  }
  ManyHostSite site{{}, addresses.front()};
  for (std::size_t i = 0; i < pages; ++i) {
    std::vector<std::size_t> links;
    for (std::size_t child = 9 * i + 1; child <= 9 * i + 9 && child < pages; ++child) links.push_back(child);
    for (std::size_t l = 0; l < random_links; ++l)
      links.push_back(std::uniform_int_distribution<std::size_t>(1, pages - 1)(random));
    std::string body = "<html><body>\n";
    for (const std::size_t link : links)
      body += "<a href=\"" + addresses[link] + "\">" + std::to_string(link) + "</a>\n";
    body += "</body></html>\n";
    body.resize(1000 + i, ' ');
    site.pages[targets[i]] = body;
  }
  return site;
}

// 80 pages under 40 host names, all served by one server that takes one
// connection at a time: no crawl, one page at a time or side by side, with
// or without keep-alive, holds a connection to it idle while another of its
// connections waits, and each lists what the crawl one page at a time lists.
TEST(KeptConnectionSerialServer, NoConnectionSitsIdleWhileAnotherWaits) {
  const ManyHostSite site = many_host_site(80, 40, 2, 2026);
  struct Way {
    const char* name;
    std::function<std::unique_ptr<PageSource>(const FetchOptions&)> make;
  };
  const std::vector<Way> ways = {
      {"one page at a time", [](const FetchOptions& o) { return std::make_unique<PageFetcher>(o); }},
      {"the default side by side",
       [](const FetchOptions& o) {
         return std::make_unique<ParallelPageSource>(ParallelOptions{.fetch = o});
       }},
      {"side by side from the start",
       [](const FetchOptions& o) {
         auto pages = std::make_unique<ParallelPageSource>(kDefaultTransfers, o);
         pages->TEST_plan_from_the_start();
         return pages;
       }},
  };
  for (const bool keep_alive : {false, true}) {
    std::optional<std::vector<std::string>> expected_calls;
    std::optional<std::vector<std::string>> expected_requests;
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(way.name) + (keep_alive ? ", keep-alive" : ", a close after each answer"));
      test::SerialServer server({.keep_alive = keep_alive});
      for (const auto& [target, body] : site.pages) server.add_page(target, body);
      test::RecordingHost host(site.start, "3");
      {
        std::unique_ptr<PageSource> pages = way.make(options_with({server.connect_all_rule()}));
        CrawlEngine engine(*pages);
        engine.load_download_types();
        engine.start_crawl(host);
      }
      EXPECT_EQ(server.stalls(), 0u) << "the server sat on an idle connection while another waited, up to "
                                     << server.longest_idle_while_waiting().count() << " ms";
      std::vector<std::string> requests;
      std::size_t asked = 0;
      for (const std::string& r : server.requests()) {
        asked += asks_keep_alive(r) ? 1 : 0;
        requests.push_back(without_keep_alive(r));
      }
      std::sort(requests.begin(), requests.end());
      if (keep_alive) {
        // Connections were kept (and left for other hosts).
        EXPECT_GT(asked, 10u);
      } else {
        EXPECT_EQ(asked, 0u);
      }
      if (!expected_calls) {
        expected_calls = host.calls;
        expected_requests = requests;
        EXPECT_GT(host.listed.size(), 60u) << "the crawl should reach most of the site";
      } else {
        EXPECT_EQ(host.calls, *expected_calls);
        EXPECT_EQ(requests, *expected_requests);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Real servers: nginx over https, squid.

// An https crawl of nginx (which keeps connections for 75 s) reuses its
// connections: one page at a time, the first request's and then one kept
// connection; side by side, far fewer connections than requests. A relay
// with no delay in front of nginx counts the connections.
TEST(KeptConnectionTls, AnHttpsCrawlOfNginxReusesItsConnections) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  constexpr const char* kName = "kept.test";
  test::TestCertificateAuthority ca;
  test::TempDir root;
  std::map<std::string, std::string> site;
  test::make_relative_web_site(
      [&](const std::string& target, const std::string& body) { site[target == "/" ? "/index.html" : target] = body; },
      60, 4, 7);
  test::write_site(root.path(), site);
  const test::IssuedCertificate certificate = ca.issue("kept", {kName}, {});
  test::NginxServer nginx(root.path(), test::kKeptConnectionTlsHost,
                          {.tls_cert_file = certificate.cert_file, .tls_key_file = certificate.key_file,
                           .by_last_segment = true});
  std::optional<std::vector<std::string>> expected_calls;
  std::optional<std::vector<std::string>> expected_targets;
  for (const int transfers : {1, 4}) {
    SCOPED_TRACE(transfers == 1 ? "one page at a time" : "side by side");
    test::FarRelay relay("127.0.0.1", 0, test::kKeptConnectionTlsHost, 443, 0ms);
    FetchOptions options = options_with({std::string(kName) + ":443:127.0.0.1:" + std::to_string(relay.port())});
    options.ca_file = ca.ca_file();
    const std::size_t mark = nginx.request_count();
    test::RecordingHost host(std::string("https://") + kName + "/", "3");
    crawl_and_let_go(options, transfers, host);
    std::vector<std::string> targets;
    for (const test::AccessLogEntry& entry : test::entries_since(nginx.settled_log(), mark))
      targets.push_back(entry.target);
    std::sort(targets.begin(), targets.end());
    const std::size_t connections = relay.accepted_connections();
    if (!expected_calls) {
      expected_calls = host.calls;
      expected_targets = targets;
      ASSERT_GT(targets.size(), 20u);
      EXPECT_LE(connections, 2u) << "for " << targets.size() << " requests";
    } else {
      EXPECT_EQ(host.calls, *expected_calls);
      EXPECT_EQ(targets, *expected_targets);
      EXPECT_LE(2 * connections, targets.size()) << connections << " connections";
    }
  }
}

// A crawl through squid (which answers HTTP/1.1 and keeps its clients'
// connections) lists what the direct crawl lists and brings every page to
// the origin (a keep-alive server on port 80) as often; one page at a time
// it uses the first request's and one kept connection to the proxy, which a
// relay with no delay in front of squid counts.
TEST(KeptConnectionProxy, ACrawlThroughSquidListsWhatTheDirectCrawlLists) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  KeepAliveServer origin({.idle_timeout = 30s}, test::kKeptConnectionProxiedHost, 80);
  serve(origin, small_site());
  test::SquidProxy squid({.hosts = {{kHost, test::kKeptConnectionProxiedHost}}});
  const auto crawl = [&](const FetchOptions& options, int transfers, std::vector<std::string>& targets) {
    const std::size_t mark = origin.requests().size();
    test::RecordingHost recording(test::site_start(kHost), "4");
    crawl_and_let_go(options, transfers, recording);
    const std::vector<ServedRequest> log = origin.requests();
    for (std::size_t i = mark; i < log.size(); ++i) targets.push_back(test::request_target(log[i].bytes));
    std::sort(targets.begin(), targets.end());
    return recording.calls;
  };
  std::vector<std::string> direct_targets;
  const std::vector<std::string> direct = crawl(options_with({origin.connect_to_rule(kHost)}), 1, direct_targets);
  ASSERT_GT(direct_targets.size(), 12u);
  for (const int transfers : {1, 4}) {
    SCOPED_TRACE(transfers == 1 ? "one page at a time" : "side by side");
    test::FarRelay relay("127.0.0.1", 0, squid.host(), squid.port(), 0ms);
    FetchOptions options = options_with({});
    options.proxies = ProxyRules{.http = "http://127.0.0.1:" + std::to_string(relay.port())};
    std::vector<std::string> targets;
    EXPECT_EQ(crawl(options, transfers, targets), direct);
    EXPECT_EQ(targets, direct_targets);
    if (transfers == 1) {
      EXPECT_LE(relay.accepted_connections(), 2u) << "connections to the proxy for " << targets.size() << " requests";
    }
  }
}

}  // namespace
}  // namespace tovarin
