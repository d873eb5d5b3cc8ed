// The test support's forward proxy: a real squid that loopback clients
// (here the curl command) reach origin servers on loopback through, by
// made-up host names from its hosts file or by literal address, never from a
// cache, and that tunnels CONNECT to a TLS server on any port.

#include "tests/support/squid_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_server.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCurl = "/usr/bin/curl";

// The curl command's fetch of `url` through `proxy`: the body, or the error.
ChildResult curl_through(const SquidProxy& proxy, const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "20", "-x", proxy.address()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return run_child(argv, 30s);
}

struct PlainCase {
  const char* name;
  bool by_host_name;  // a made-up name from the proxy's hosts file, else the literal address
  const char* target;
};

class SquidPlainFetch : public ::testing::TestWithParam<PlainCase> {};

// Twice the same page: both answers come from the origin, each in origin
// form with the Host the client asked for, nothing of the proxy added, and
// the proxy logs the absolute form and 200.
TEST_P(SquidPlainFetch, ReachesTheLoopbackOriginEveryTime) {
  const PlainCase& c = GetParam();
  ScriptedServer origin("127.0.0.1");
  origin.add_page(c.target, "through the proxy");
  SquidProxy proxy({.hosts = {{"site.test", "127.0.0.1"}}});
  const std::string authority = std::string(c.by_host_name ? "site.test" : "127.0.0.1") + ":" +
                                std::to_string(origin.port());
  const std::string url = "http://" + authority + c.target;

  for (int i = 0; i < 2; ++i) {
    const ChildResult r = curl_through(proxy, url);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "through the proxy");
  }

  ASSERT_TRUE(origin.wait_for_requests(2, 10s));
  for (const std::string& request : origin.requests()) {
    EXPECT_EQ(request.rfind(std::string("GET ") + c.target + " HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Via:"), std::string::npos) << request;
    EXPECT_EQ(request.find("X-Forwarded-For:"), std::string::npos) << request;
  }
  const std::vector<AccessLogEntry> log = proxy.wait_for_log(2);
  ASSERT_EQ(log.size(), 2u) << proxy.cache_log();
  for (const AccessLogEntry& entry : log) {
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.target, url);
    EXPECT_EQ(entry.status, 200);
    EXPECT_EQ(entry.result, "TCP_MISS");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, SquidPlainFetch,
    ::testing::Values(PlainCase{"HostsFileName", true, "/page.html"},
                      PlainCase{"LiteralLoopbackAddress", false, "/page.html"},
                      PlainCase{"QueryAndRawGbkBytes", true, "/\xD6\xD0\xCE\xC4.html?a=1&b=2"}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

TEST(SquidProxy, TunnelsConnectToATlsServerOnAnyPort) {
  TlsServer tls;
  tls.add_file("page.html", "secret page");
  SquidProxy proxy({.hosts = {{TlsServer::kHost, "127.0.0.1"}}});
  const std::string authority = std::string(TlsServer::kHost) + ":" + std::to_string(tls.port());

  const ChildResult r = curl_through(proxy, "https://" + authority + "/page.html", {"--cacert", tls.ca_file()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "secret page");

  const std::vector<AccessLogEntry> log = proxy.wait_for_log(1);
  ASSERT_EQ(log.size(), 1u) << proxy.cache_log();
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, authority);
  EXPECT_EQ(log[0].status, 200);
}

// A name that the hosts file lacks and no name server knows: the proxy
// answers with an error status of its own, in bounded time.
TEST(SquidProxy, AnswersAnUnknownHostWithAnErrorStatus) {
  SquidProxy proxy;
  const ChildResult r = curl_through(proxy, "http://unknown.invalid/", {"-o", "/dev/null", "-w", "%{http_code}"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out, "200");
  const std::vector<AccessLogEntry> log = proxy.wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://unknown.invalid/");
  EXPECT_GE(log[0].status, 500);
}

}  // namespace
}  // namespace tovarin::test
