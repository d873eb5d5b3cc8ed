// Crawls through a real forward proxy (squid): the same listing, counters and
// conversation as a direct crawl, every request in absolute form and none
// refused; https through the proxy's tunnel; the environment's proxy in the
// real command.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/recording_host.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// A made-up name: squid finds it in its hosts file, a direct fetch through a
// connect-to rule. One nginx address per test (kSquidSiteHost,
// kSquidCommandSiteHost): ctest runs them side by side.
constexpr const char* kSiteName = "proxied.test";

struct Crawl {
  test::RecordingHost host;
  std::int32_t valid = 0;
  std::int32_t total = 0;
};

Crawl crawl(const FetchOptions& options, const std::string& depth) {
  PageFetcher fetcher(options);
  CrawlEngine engine(fetcher);
  engine.load_download_types();
  Crawl result{test::RecordingHost(test::site_start(kSiteName), depth)};
  engine.start_crawl(result.host);
  result.valid = engine.valid_count();
  result.total = engine.total_count();
  return result;
}

TEST(SquidCrawlTest, ListsExactlyWhatTheDirectCrawlLists) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  test::TempDir root;
  const test::GeneratedSite site = test::write_tree_site(root.path(), kSiteName, 120, 4);
  test::NginxServer nginx(root.path(), test::kSquidSiteHost);
  test::SquidProxy squid({.hosts = {{kSiteName, test::kSquidSiteHost}}});

  const Crawl direct = crawl({.connect_timeout = 5s, .stall_timeout = 5s,
                              .connect_to = {std::string(kSiteName) + ":80:" + test::kSquidSiteHost + ":80"},
                              .proxies = ProxyRules{}},
                             "100");
  const std::size_t direct_requests = nginx.request_count();
  const Crawl proxied = crawl({.connect_timeout = 5s, .stall_timeout = 5s,
                               .proxies = ProxyRules{.http = squid.address(), .https = squid.address()}},
                              "100");

  EXPECT_EQ(direct.host.listed, site.listed);
  EXPECT_EQ(proxied.host.calls, direct.host.calls);
  EXPECT_EQ(proxied.valid, direct.valid);
  EXPECT_EQ(proxied.total, direct.total);

  const std::vector<test::AccessLogEntry> log = squid.wait_for_log(direct_requests);
  ASSERT_EQ(log.size(), direct_requests);
  for (const test::AccessLogEntry& entry : log) {
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.target.rfind("http://proxied.test/", 0), 0u) << entry.target;
    EXPECT_EQ(entry.status, 200) << entry.target << " " << entry.result;
    EXPECT_NE(entry.result, "TCP_DENIED") << entry.target;
  }
  // The proxy asked nginx for the same pages.
  EXPECT_EQ(nginx.request_count(), 2 * direct_requests);
}

TEST(SquidCrawlTest, HttpsGoesThroughTheTunnelUnchanged) {
  test::TlsServer tls;
  tls.add_file("page.html", "secret page");
  test::SquidProxy squid({.hosts = {{test::TlsServer::kHost, "127.0.0.1"}}});
  const std::string address =
      std::string("https://") + test::TlsServer::kHost + ":" + std::to_string(tls.port()) + "/page.html";

  PageFetcher fetcher({.connect_timeout = 5s, .stall_timeout = 5s, .ca_file = tls.ca_file(),
                       .proxies = ProxyRules{.https = squid.address()}});
  const Bytes body = fetcher.fetch_page(address);
  EXPECT_NE(body.find("secret page"), std::string::npos) << body;
  // Without trusting the certificate, the tunnel does not make it trusted.
  PageFetcher untrusting({.connect_timeout = 5s, .stall_timeout = 5s,
                          .proxies = ProxyRules{.https = squid.address()}});
  EXPECT_TRUE(untrusting.fetch_page(address).empty());

  const std::vector<test::AccessLogEntry> log = squid.wait_for_log(2);
  ASSERT_EQ(log.size(), 2u);
  for (const test::AccessLogEntry& entry : log) {
    EXPECT_EQ(entry.method, "CONNECT");
    EXPECT_EQ(entry.target, std::string(test::TlsServer::kHost) + ":" + std::to_string(tls.port()));
  }
}

// The real command takes its proxy from the environment, as a user sets it.
TEST(SquidCrawlTest, TheCommandUsesTheEnvironmentsProxy) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  test::TempDir root;
  const test::GeneratedSite site = test::write_tree_site(root.path(), kSiteName, 30, 3);
  test::NginxServer nginx(root.path(), test::kSquidCommandSiteHost);
  test::SquidProxy squid({.hosts = {{kSiteName, test::kSquidCommandSiteHost}}});

  const test::ChildResult proxied = test::run_child(
      {"/usr/bin/env", "-u", "no_proxy", "-u", "NO_PROXY", "http_proxy=" + squid.address(), TOVARIN_CRAWL_BINARY,
       test::site_start(kSiteName), "100"},
      60s);
  ASSERT_FALSE(proxied.timed_out);
  EXPECT_EQ(proxied.exit_code, 0) << proxied.err;
  const std::vector<std::string> listed = test::lines_of(proxied.out);
  EXPECT_EQ(listed, site.listed);
  EXPECT_EQ(squid.wait_for_log(site.listed.size()).size(), site.listed.size());

  // no_proxy sends the same crawl past the proxy; the name then does not
  // resolve, so nothing is listed and the proxy sees nothing more.
  const std::size_t logged = squid.access_log().size();
  const test::ChildResult bypassed = test::run_child(
      {"/usr/bin/env", "http_proxy=" + squid.address(), "no_proxy=.test", TOVARIN_CRAWL_BINARY,
       test::site_start(kSiteName), "100"},
      60s);
  EXPECT_EQ(bypassed.exit_code, 0) << bypassed.err;
  EXPECT_EQ(bypassed.out, "");
  EXPECT_EQ(squid.access_log().size(), logged);
}

}  // namespace
}  // namespace tovarin
