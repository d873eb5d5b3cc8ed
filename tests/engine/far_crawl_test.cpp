// Crawls of a far server (nginx behind a relay that delays every byte and a
// new connection's first bytes one round trip more), over http and https:
// side by side, on kept connections and with the far number of transfers, a
// crawl lists, counts and requests exactly what one page at a time does, and
// never has more than one connection per transfer open at once; a slow near
// server keeps to its number of transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "engine/parallel_page_source.h"
#include "tests/support/far_relay.h"
#include "tests/support/generated_site.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// nginx over http and https, and the relays on port 80 and 443 that make
// them far (tests/support/loopback_addresses.h).
constexpr const char* kHttpServer = test::kFarCrawlHttpHost;
constexpr const char* kHttpsServer = test::kFarCrawlHttpsHost;
constexpr const char* kFarAddress = test::kFarCrawlRelayHost;
constexpr auto kOneWay = 5ms;
constexpr int kTransfers = 4;
constexpr int kFarTransfers = 6;

struct CrawlRecord {
  std::vector<std::string> calls;
  std::int32_t valid = 0;
  std::int32_t total = 0;
  std::vector<std::string> targets;  // sorted: their order is all that may change
};

class FarCrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
    // The http site links by absolute addresses on the far host; the https
    // one by "/name", which the crawl appends to the page's address and
    // nginx answers by its last segment.
    std::map<std::string, std::string> plain;
    test::make_plain_web_site(
        [&](const std::string& target, const std::string& body) { plain[target == "/" ? "/index.html" : target] = body; },
        kFarAddress, 200, 6, 2026);
    test::write_site(http_root_.path(), plain);
    std::map<std::string, std::string> relative;
    test::make_relative_web_site(
        [&](const std::string& target, const std::string& body) {
          relative[target == "/" ? "/index.html" : target] = body;
        },
        200, 6, 2026);
    test::write_site(https_root_.path(), relative);
    const test::IssuedCertificate far = ca_.issue("far", {}, {kFarAddress});
    http_server_.emplace(http_root_.path(), kHttpServer);
    https_server_.emplace(https_root_.path(), kHttpsServer,
                          test::NginxOptions{.tls_cert_file = far.cert_file, .tls_key_file = far.key_file,
                                             .by_last_segment = true});
    http_relay_.emplace(kFarAddress, 80, kHttpServer, 80, kOneWay);
    https_relay_.emplace(kFarAddress, 443, kHttpsServer, 443, kOneWay);
  }

  FetchOptions options() const {
    return {.connect_timeout = 10s, .stall_timeout = 10s, .ca_file = ca_.ca_file(), .proxies = ProxyRules{}};
  }

  CrawlRecord crawl(PageSource& pages, const test::NginxServer& server, const std::string& start,
                    const std::string& depth) {
    const std::size_t mark = server.request_count();
    test::RecordingHost host(start, depth);
    CrawlEngine engine(pages);
    engine.load_download_types();
    engine.start_crawl(host);
    CrawlRecord record{host.calls, engine.valid_count(), engine.total_count(), {}};
    for (const test::AccessLogEntry& entry : test::entries_since(server.settled_log(), mark))
      record.targets.push_back(entry.target);
    std::sort(record.targets.begin(), record.targets.end());
    return record;
  }

  test::TestCertificateAuthority ca_;
  test::TempDir http_root_;
  test::TempDir https_root_;
  std::optional<test::NginxServer> http_server_;
  std::optional<test::NginxServer> https_server_;
  std::optional<test::FarRelay> http_relay_;
  std::optional<test::FarRelay> https_relay_;
};

TEST_F(FarCrawlTest, SideBySideIsTheSameCrawlWithinTheConnectionBound) {
  for (const bool tls : {false, true}) {
    const std::string start = std::string(tls ? "https" : "http") + "://" + kFarAddress + "/";
    SCOPED_TRACE(start);
    const test::NginxServer& server = tls ? *https_server_ : *http_server_;
    PageFetcher one_at_a_time(options());
    const CrawlRecord expected = crawl(one_at_a_time, server, start, "3");
    ASSERT_GT(expected.valid, 40);

    ParallelPageSource side_by_side({.transfers = {kTransfers, kFarTransfers}, .fetch = options()});
    const CrawlRecord record = crawl(side_by_side, server, start, "3");
    EXPECT_EQ(record.calls, expected.calls);
    EXPECT_EQ(record.valid, expected.valid);
    EXPECT_EQ(record.total, expected.total);
    EXPECT_EQ(record.targets, expected.targets);

    // The crawl planned ahead, found round trips deciding its fetches and
    // ran the far number of transfers, which sent their requests on kept
    // connections: never more than one per transfer, and few in all.
    EXPECT_TRUE(side_by_side.TEST_planned_ahead());
    EXPECT_TRUE(side_by_side.TEST_far());
    const ConnectionCount& connections = side_by_side.TEST_connections();
    EXPECT_GT(connections.reused_total(), expected.valid / 2);
    EXPECT_LE(connections.peak(), kFarTransfers);
    EXPECT_GT(connections.peak(), kTransfers);
    EXPECT_LE(connections.opened_total(), 2 * kFarTransfers);
    EXPECT_EQ(connections.open(), 0);
  }
}

// A near server that takes its time: the crawl plans ahead (its pages are
// slow), but round trips do not decide its fetches, so it keeps to its
// number of transfers, the same crawl as one page at a time.
TEST(SlowNearServer, KeepsToItsNumberOfTransfers) {
  test::ScriptedServer server;
  test::make_plain_web_site([&](const std::string& target, const std::string& body) { server.add_page(target, body); },
                            "site.test", 60, 4, 2026);
  // Long beside what a connection costs here, even in a sanitizer's build.
  server.set_answer_delay(50ms);
  const FetchOptions options{.connect_to = {server.connect_all_rule()}, .proxies = ProxyRules{}};
  const auto crawl = [&](PageSource& pages) {
    const std::size_t mark = server.request_count();
    test::RecordingHost host("http://site.test/", "2");
    CrawlEngine engine(pages);
    engine.load_download_types();
    engine.start_crawl(host);
    const std::vector<std::string> all = server.request_targets();
    std::vector<std::string> targets(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    std::sort(targets.begin(), targets.end());
    return std::make_pair(host.calls, targets);
  };
  PageFetcher one_at_a_time(options);
  const auto expected = crawl(one_at_a_time);
  ASSERT_GT(expected.second.size(), 10u);

  ParallelPageSource side_by_side({.transfers = {kTransfers, kFarTransfers}, .fetch = options});
  EXPECT_EQ(crawl(side_by_side), expected);
  EXPECT_TRUE(side_by_side.TEST_planned_ahead());
  EXPECT_FALSE(side_by_side.TEST_far());
  EXPECT_LE(side_by_side.TEST_connections().peak(), kTransfers);
}

}  // namespace
}  // namespace tovarin
