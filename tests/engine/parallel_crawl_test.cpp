// Crawls whose pages come from a ParallelPageSource against the same crawls
// fetching one page at a time, over the scripted server on loopback: the
// whole conversation with the host, the counters and every request the
// server received must be the same; only when requests are sent may differ.

#include "engine/parallel_page_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/crawl_walk.h"
#include "engine/page_fetch.h"
#include "tests/support/faulty_web.h"
#include "tests/support/generated_site.h"
#include "tests/support/raw_listener.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "site.test";

// What one crawl did: everything it said to its host, its counters, and the
// requests it caused, sorted (their order is all that may change).
struct CrawlRecord {
  std::vector<std::string> calls;
  std::int32_t valid = 0;
  std::int32_t total = 0;
  std::vector<std::string> requests;
  std::size_t unplanned = 0;
  std::size_t peak_held = 0;
  bool planned_ahead = false;
};

FetchOptions options_for(const test::ScriptedServer& server) {
  return {.connect_to = {server.connect_all_rule()}, .proxies = ProxyRules{}};
}

// Runs one crawl from `start` to `depth` with `pages`, recording it and the
// requests the server got from `mark` on.
CrawlRecord record_crawl(PageSource& pages, const test::ScriptedServer& server, const Text& start, const Text& depth,
                         std::size_t mark) {
  test::RecordingHost host(start, depth);
  CrawlEngine engine(pages);
  engine.load_download_types();
  engine.start_crawl(host);
  CrawlRecord record{host.calls, engine.valid_count(), engine.total_count(), {}, 0, 0};
  const std::vector<std::string> all = server.requests();
  record.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  std::sort(record.requests.begin(), record.requests.end());
  return record;
}

CrawlRecord sequential_crawl(const test::ScriptedServer& server, const Text& start, const Text& depth) {
  const std::size_t mark = server.request_count();
  PageFetcher fetcher(options_for(server));
  return record_crawl(fetcher, server, start, depth, mark);
}

// How a side-by-side crawl gets going: planning ahead from its start, or
// one page at a time until a page keeps it waiting (on loopback, seldom).
enum class Start { planned, when_slow };

CrawlRecord parallel_crawl(const test::ScriptedServer& server, const Text& start, const Text& depth, int transfers,
                           std::size_t held_bytes = ParallelOptions::kDefaultHeldBytes,
                           Start how = Start::planned) {
  const std::size_t mark = server.request_count();
  ParallelPageSource pages(
      {.transfers = transfer_counts(transfers), .fetch = options_for(server), .held_bytes = held_bytes});
  if (how == Start::planned) pages.TEST_plan_from_the_start();
  CrawlRecord record = record_crawl(pages, server, start, depth, mark);
  record.unplanned = pages.TEST_unplanned_fetches();
  record.peak_held = pages.TEST_peak_held_bytes();
  record.planned_ahead = pages.TEST_planned_ahead();
  return record;
}

// The addresses a crawl listed, in order.
std::vector<Text> sequential_listing_of(const CrawlRecord& record) {
  std::vector<Text> listed;
  for (const std::string& call : record.calls) {
    if (call.rfind("add ", 0) == 0) listed.push_back(call.substr(4));
  }
  return listed;
}

void expect_same_crawl(const CrawlRecord& parallel, const CrawlRecord& sequential) {
  EXPECT_EQ(parallel.calls, sequential.calls);
  EXPECT_EQ(parallel.valid, sequential.valid);
  EXPECT_EQ(parallel.total, sequential.total);
  EXPECT_EQ(parallel.requests, sequential.requests);
  EXPECT_EQ(parallel.unplanned, 0u) << "the crawl left the plan";
}

// A web of pages with every shape the plan must get right.
class ParallelWebSite : public ::testing::Test {
 protected:
  static constexpr std::size_t kPages = 40;

  void serve_web(std::uint32_t seed) { bodies_ = test::serve_faulty_web(server_, kHost, kPages, seed); }

  // Makes the page at `target` answer `delay` late, as from a far server.
  void make_slow(const std::string& target, std::chrono::milliseconds delay) {
    const std::string& body = bodies_.at(target);
    server_.add_fault(target, {.kind = test::ServerReply::Kind::kRaw,
                               .bytes = test::ScriptedServer::response(200, body),
                               .delay = delay});
  }

  test::ScriptedServer server_;
  std::map<std::string, std::string> bodies_;
};

TEST_F(ParallelWebSite, SameCrawlAsOnePageAtATimeAtEveryDepth) {
  const Text start = std::string("http://") + kHost + "/";
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    serve_web(seed);
    for (const char* depth : {"0", "1", "2", "3", "4", "5"}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", depth " + depth);
      const CrawlRecord sequential = sequential_crawl(server_, start, depth);
      const CrawlRecord parallel = parallel_crawl(server_, start, depth, 8);
      expect_same_crawl(parallel, sequential);
      if (std::string(depth) == "5") {
        EXPECT_GT(sequential.valid, 10) << "the web should reach well beyond its root";
      }
    }
  }
}

// A crawl starts one page at a time and plans ahead from the first page
// that keeps it waiting, wherever that page stands in the crawl: before it,
// after it, and in the pages fetched side by side from then on, the crawl
// stays the same.
TEST_F(ParallelWebSite, PlansAheadFromTheFirstSlowPageAndStaysTheSameCrawl) {
  const Text start = std::string("http://") + kHost + "/";
  for (std::uint32_t seed : {7u, 8u}) {
    serve_web(seed);
    for (const std::string slow : {"/p2", "/p9", "/p23"}) make_slow(slow, 60ms);
    for (const char* depth : {"2", "4"}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", depth " + depth);
      const CrawlRecord sequential = sequential_crawl(server_, start, depth);
      const CrawlRecord parallel =
          parallel_crawl(server_, start, depth, 6, ParallelOptions::kDefaultHeldBytes, Start::when_slow);
      expect_same_crawl(parallel, sequential);
      const bool met_slow_page = std::any_of(sequential.requests.begin(), sequential.requests.end(), [](auto& r) {
        return r.rfind("GET /p2 ", 0) == 0 || r.rfind("GET /p9 ", 0) == 0 || r.rfind("GET /p23 ", 0) == 0;
      });
      if (met_slow_page) {
        EXPECT_TRUE(parallel.planned_ahead);
      }
    }
  }
}

// Bodies waiting for their visit are held within the bound however small:
// with room for none, a transfer starts only once every fetched body has
// gone to its visit, and the crawl stays the same.
TEST_F(ParallelWebSite, HeldBodiesStayWithinTheBound) {
  serve_web(4);
  const Text start = std::string("http://") + kHost + "/";
  const CrawlRecord sequential = sequential_crawl(server_, start, "4");
  const CrawlRecord bounded = parallel_crawl(server_, start, "4", 8, 1);
  expect_same_crawl(bounded, sequential);
  // Up to one body per transfer arrives after the last start; the pages of
  // the web are below 400 bytes with their headers.
  EXPECT_LE(bounded.peak_held, 8u * 400u);
  EXPECT_GT(bounded.peak_held, 0u);
}

// Crawls that fetch nothing or only their start page.
TEST_F(ParallelWebSite, CrawlsThatEndEarly) {
  serve_web(5);
  struct Case {
    Text start;
    Text depth;
  };
  const std::vector<Case> cases = {
      {"", "2"},                     // ends at the prefix test
      {"http://site.test/", "-1"},   // ends at the depth test
      {"http://site.test/", "abc"},  // depth 0
      {"http://site.test/d3.zip", "3"},
      {"http://site.test/x5", "3"},  // a failure at the start
      {"http://site.test/r4", "3"},  // a redirection to a page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " to depth " + c.depth);
    expect_same_crawl(parallel_crawl(server_, c.start, c.depth, 8), sequential_crawl(server_, c.start, c.depth));
  }
}

// Every page links only to the next: nothing can be fetched ahead, and the
// plan must still be exact all the way down.
TEST(ParallelChain, DeepChainIsTheSameCrawl) {
  test::ScriptedServer server;
  const test::GeneratedSite site = test::make_chain_site(
      [&](const std::string& target, const std::string& body) { server.add_page(target, body); }, kHost, 2000);
  const Text start = test::site_start(kHost);
  const CrawlRecord sequential = sequential_crawl(server, start, "100000");
  const CrawlRecord parallel = parallel_crawl(server, start, "100000", 8);
  expect_same_crawl(parallel, sequential);
  EXPECT_EQ(parallel.valid, static_cast<std::int32_t>(site.listed.size()));
}

// A plan that is not the crawl's (another start address) must never hand a
// fetch the wrong body: the crawl leaves the plan and fetches for itself.
TEST(ParallelOffPlan, CrawlThatLeavesThePlanGetsItsOwnBodies) {
  test::ScriptedServer server;
  test::make_web_site([&](const std::string& target, const std::string& body) { server.add_page(target, body); },
                      kHost, 30, 3, 6);
  const Text start = "http://site.test/";
  const CrawlRecord sequential = sequential_crawl(server, start, "3");
  ASSERT_GT(sequential.valid, 5);

  // The source plans the crawl of another start page, and is asked for the
  // bodies of this one, as a crawl would ask.
  CrawlWalk other;
  other.begin("http://site.test/p7", depth_value("3"), builtin_download_types());
  ParallelPageSource pages(8, options_for(server));
  pages.TEST_plan_from_the_start();
  pages.begin_crawl(other);
  PageFetcher fetcher(options_for(server));
  for (const Text& listed : sequential_listing_of(sequential)) {
    EXPECT_EQ(pages.fetch_page(listed), fetcher.fetch_page(listed)) << listed;
  }
  EXPECT_GT(pages.TEST_unplanned_fetches(), 0u);
  pages.end_crawl();
}

// A fetch off the plan is made as every fetch is: on a transfer thread,
// with the wait hook running while the crawl waits for it, so that a host
// that goes (the window closed) ends it at once; it used to run on the
// crawl's own thread, blind to the hook, until the server gave up.
TEST(ParallelOffPlan, AFetchOffThePlanRunsTheWaitHookAndEndsWhenTheHostGoes) {
  test::ScriptedServer server;
  server.add_page("/", "<a href=\"http://site.test/a\">a</a>\n");
  server.add_page("/a", "page a");
  server.add_fault("/silent", test::ServerReply{test::ServerReply::Kind::kNeverAnswer, "", 0, 0ms, 0ms});
  FetchOptions options = options_for(server);
  // Without the hook the fetch would end here, stalled.
  options.stall_timeout = 3s;
  std::atomic<int> hook_calls{0};
  // The host goes at the hook's third call, while the first crawl waits.
  std::atomic<bool> host_goes{true};
  ParallelPageSource pages({.transfers = transfer_counts(4),
                            .fetch = options,
                            .hook = [&] { return ++hook_calls < 3 || !host_goes.load(); },
                            .hook_interval = 5ms});
  pages.TEST_plan_from_the_start();
  CrawlWalk walk;
  walk.begin("http://site.test/", depth_value("1"), builtin_download_types());
  pages.begin_crawl(walk);
  // Not the plan's first address: the crawl leaves the plan.
  const PageResult result = pages.fetch("http://site.test/silent");
  EXPECT_EQ(result.details.error, FetchError::cut_short) << result.details.message;
  EXPECT_EQ(hook_calls.load(), 3);
  EXPECT_EQ(pages.TEST_unplanned_fetches(), 1u);
  pages.end_crawl();

  // The next crawl, whose host stays, is planned again, and whole.
  host_goes.store(false);
  test::RecordingHost host("http://site.test/", "1");
  CrawlEngine engine(pages);
  engine.load_download_types();
  engine.start_crawl(host);
  EXPECT_EQ(host.listed, (std::vector<Text>{"http://site.test", "http://site.test/a"}));
}

// A server that answers pages only once `kTransfers` requests wait at once
// (or a few seconds have passed): the crawl must overlap exactly that many
// fetches, never more.
TEST(ParallelTransfers, OverlapUpToTheirNumberAndNoMore) {
  constexpr int kTransfers = 3;
  constexpr int kLeaves = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int most_waiting = 0;
  std::atomic<int> requests{0};
  test::RawListener server([&](test::RawListener::Connection& c) {
    const std::string request = c.read_request();
    if (request.rfind("GET ", 0) != 0) return;
    ++requests;
    const std::string target = request.substr(4, request.find(' ', 4) - 4);
    std::string body;
    if (target == "/") {
      for (int i = 0; i < kLeaves; ++i) body += "<a href=\"http://site.test/leaf" + std::to_string(i) + "\">x</a>\n";
      body += std::string(1000, '.');
    } else {
      std::unique_lock lock(mutex);
      most_waiting = std::max(most_waiting, ++waiting);
      changed.notify_all();
      changed.wait_for(lock, 3s, [&] { return waiting >= kTransfers || c.stopping(); });
      --waiting;
      body = std::string(100 + std::stoul(target.substr(5)), '.');  // "/leafN": lengths of their own
    }
    c.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const FetchOptions options{.connect_to = {"::127.0.0.1:" + std::to_string(server.port())}, .proxies = ProxyRules{}};
  ParallelPageSource pages(kTransfers, options);
  pages.TEST_plan_from_the_start();
  test::RecordingHost host("http://site.test/", "1");
  CrawlEngine engine(pages);
  engine.load_download_types();
  engine.start_crawl(host);
  EXPECT_EQ(host.listed.size(), static_cast<std::size_t>(kLeaves + 1));
  EXPECT_EQ(requests.load(), kLeaves + 1);
  // One connection per transfer, at the most.
  EXPECT_LE(pages.TEST_connections().peak(), kTransfers);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most_waiting, kTransfers);
}

// Pages that never answer: the interrupt ends every transfer and every wait,
// and no further request is sent.
TEST(ParallelInterrupt, EndsEveryTransferAndTheCrawl) {
  test::ScriptedServer server;
  std::string root;
  for (int i = 0; i < 6; ++i) {
    root += "<a href=\"http://site.test/silent" + std::to_string(i) + "\">x</a>\n";
    server.add_fault("/silent" + std::to_string(i), {test::ServerReply::Kind::kNeverAnswer, "", 0, {}});
  }
  root += "<a href=\"http://site.test/after\">x</a>\n";
  server.add_page("/", root);
  server.add_page("/after", "never asked for");

  std::atomic<bool> interrupt{false};
  std::thread stopper([&] {
    server.wait_for_requests(1 + 4, 30s);  // the root, then one per transfer
    interrupt.store(true);
  });
  {
    ParallelPageSource pages(4, options_for(server), &interrupt);
    pages.TEST_plan_from_the_start();
    test::RecordingHost host("http://site.test/", "1");
    host.on_pump = [&] { return !interrupt.load(); };
    CrawlEngine engine(pages);
    engine.load_download_types();
    engine.start_crawl(host);
    EXPECT_EQ(host.listed, std::vector<Text>{"http://site.test"});
  }
  stopper.join();
  std::vector<std::string> targets = server.request_targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/", "/silent0", "/silent1", "/silent2", "/silent3"}));
}

// What a transfer throws (here the proxy decision, on the transfer's thread,
// for one page) reaches the crawl's thread as the same exception, whether the
// crawl goes one page at a time or plans ahead; every transfer ends, and the
// source crawls again afterwards as if nothing had happened.
TEST(ParallelFailure, ATransfersExceptionEndsTheCrawlOnItsThread) {
  test::ScriptedServer server;
  std::string root;
  for (int i = 0; i < 6; ++i) {
    root += "<a href=\"http://site.test/p" + std::to_string(i) + "\">x</a>\n";
    server.add_page("/p" + std::to_string(i), std::string(100 + i, '.'));
  }
  server.add_page("/", root);
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "planned" : "one page at a time");
    std::atomic<bool> throwing{true};
    std::atomic<int> decisions{0};
    FetchOptions options = options_for(server);
    options.proxy_decision = [&](const ProxyQuery&) -> std::optional<std::string> {
      // The root is fetched; the decisions for the pages after it fail.
      if (++decisions == 1 || !throwing.load()) return std::string();
      throw std::runtime_error("no decision");
    };
    ParallelPageSource pages(4, options);
    if (planned) pages.TEST_plan_from_the_start();
    CrawlEngine engine(pages);
    engine.load_download_types();
    test::RecordingHost failing("http://site.test/", "1");
    EXPECT_THROW(engine.start_crawl(failing), std::runtime_error);
    pages.end_crawl();

    throwing.store(false);
    test::RecordingHost host("http://site.test/", "1");
    engine.start_crawl(host);
    EXPECT_EQ(host.listed.size(), 7u);
  }
}

// The wait hook (the window's event handling) runs with the source's lock
// given back; when it throws, the lock is held again before the exception
// leaves the fetch, so that the fetch gives back a lock it holds (a fault
// ThreadSanitizer reports as an unlock of an unlocked mutex). The crawl
// throws the hook's exception, and the source crawls again afterwards.
TEST(ParallelFailure, AWaitHookThatThrowsEndsTheCrawlWithTheLockHeld) {
  test::ScriptedServer server;
  server.add_page("/", "<a href=\"http://site.test/b\">b</a>");
  server.add_page("/b", "page b");
  server.set_answer_delay(100ms);
  std::atomic<bool> throwing{true};
  std::atomic<int> hook_calls{0};
  ParallelPageSource pages({.transfers = transfer_counts(2),
                            .fetch = options_for(server),
                            .hook =
                                [&] {
                                  ++hook_calls;
                                  if (throwing.load()) throw std::runtime_error("event handling failed");
                                  return true;
                                },
                            .hook_interval = 5ms});
  CrawlEngine engine(pages);
  engine.load_download_types();
  test::RecordingHost failing("http://site.test/", "1");
  EXPECT_THROW(engine.start_crawl(failing), std::runtime_error);
  EXPECT_EQ(hook_calls.load(), 1);
  pages.end_crawl();

  throwing.store(false);
  test::RecordingHost host("http://site.test/", "1");
  engine.start_crawl(host);
  EXPECT_EQ(host.listed, (std::vector<Text>{"http://site.test", "http://site.test/b"}));
}

}  // namespace
}  // namespace tovarin
