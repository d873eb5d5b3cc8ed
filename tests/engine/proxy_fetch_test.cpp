// Fetches through a forward proxy: which hosts go through it, and the exact
// request the proxy receives (a scripted server standing in for the proxy).

#include "engine/proxy_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;

TEST(NoProxy, CoversNamesDomainsAddressesAndRanges) {
  const struct {
    const char* no_proxy;
    const char* host;
    bool covered;
  } cases[] = {
      {"", "site.test", false},
      {"*", "site.test", true},
      {" * ", "127.0.0.1", true},
      {"site.test", "site.test", true},
      {"site.test", "SITE.Test", true},
      {"site.test", "www.site.test", true},
      {".site.test", "www.site.test", true},
      {".site.test", "site.test", true},
      {"site.test", "othersite.test", false},
      {"www.site.test", "site.test", false},
      {"a.test, site.test", "x.site.test", true},
      {"a.test b.test", "b.test", true},
      {"site.test", "site.test.", true},
      {"a.test,*", "site.test", false},  // "*" counts only alone
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.9.8.7", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"fe80::/10", "[fe80::1]", true},
      {"127.0.0.1", "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_covers(c.no_proxy, c.host), c.covered) << "'" << c.no_proxy << "' " << c.host;
  }
}

TEST(ProxyRulesTest, ReadsTheEnvironmentAsCurlDoes) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const char* name : names) unsetenv(name);
  // A capital HTTP_PROXY may come from a web server's request headers (CGI):
  // it is never read.
  setenv("HTTP_PROXY", "http://cgi.test:1", 1);
  setenv("HTTPS_PROXY", "http://secure-proxy.test:3128", 1);
  setenv("ALL_PROXY", "http://all.test:3128", 1);
  setenv("NO_PROXY", "direct.test", 1);
  ProxyRules rules = ProxyRules::from_environment();
  EXPECT_EQ(rules.http, "http://all.test:3128");
  EXPECT_EQ(rules.https, "http://secure-proxy.test:3128");
  EXPECT_EQ(rules.proxy_for("https", "a.test"), "http://secure-proxy.test:3128");
  EXPECT_EQ(rules.proxy_for("http", "www.direct.test"), "");

  setenv("http_proxy", "http://plain.test:8080", 1);
  setenv("https_proxy", "", 1);  // empty counts as unset
  setenv("no_proxy", "other.test", 1);
  rules = ProxyRules::from_environment();
  EXPECT_EQ(rules.http, "http://plain.test:8080");
  EXPECT_EQ(rules.https, "http://secure-proxy.test:3128");
  EXPECT_EQ(rules.no_proxy, "other.test");
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(ProxyRules::from_environment().http, "");
}

// The scripted server is the proxy: every request it gets is recorded as
// it arrived.
class ProxiedFetchTest : public ::testing::Test {
 protected:
  PageFetcher fetcher_through(const std::string& proxy, const std::string& no_proxy = "") {
    return PageFetcher({.connect_timeout = 2s, .stall_timeout = 1s,
                        .proxies = ProxyRules{.http = proxy, .https = proxy, .no_proxy = no_proxy}});
  }
  std::string proxy_address() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }
  static std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

  ScriptedServer proxy_;
};

TEST_F(ProxiedFetchTest, PlainHttpGoesInAbsoluteFormWithTheDirectBytes) {
  const struct {
    const char* name;
    std::string address;
    std::string request_line;
  } cases[] = {
      {"Root", "http://site.test", "GET http://site.test/ HTTP/1.0"},
      {"PathAndQuery", "http://site.test/p5.html?a=1#top", "GET http://site.test/p5.html?a=1 HTTP/1.0"},
      {"Port", "http://site.test:8080/x", "GET http://site.test:8080/x HTTP/1.0"},
      {"GbkRawSpaceEscaped", "http://site.test/\xD6\xD0 \xCE\xC4.html?q=\xD6\xD0",
       "GET http://site.test/\xD6\xD0%20\xCE\xC4.html?q=\xD6\xD0 HTTP/1.0"},
      {"CapitalScheme", "HTTP://site.test/a", "GET http://site.test/a HTTP/1.0"},
  };
  PageFetcher fetcher = fetcher_through(proxy_address());
  for (const auto& c : cases) {
    const std::size_t before = proxy_.request_count();
    fetcher.fetch_page(c.address);
    const std::vector<std::string> requests = proxy_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const std::string& request = requests.back();
    EXPECT_EQ(request_line(request), c.request_line) << c.name;
    EXPECT_EQ(test::header_lines(request, "User-Agent"),
              std::vector<std::string>{"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"});
    EXPECT_EQ(test::header_lines(request, "Accept"), std::vector<std::string>{"Accept: */*"});
    EXPECT_TRUE(test::header_lines(request, "Referer").empty());
  }
}

TEST_F(ProxiedFetchTest, TheProxysAnswerIsThePage) {
  proxy_.add_page("http://site.test/a.html", "through the proxy");
  proxy_.add_redirect("http://site.test/old", "/a.html");
  PageFetcher fetcher = fetcher_through(proxy_address());
  EXPECT_EQ(fetcher.fetch_page("http://site.test/a.html"), "through the proxy");
  // A redirection is resolved here and asked of the proxy again.
  EXPECT_EQ(fetcher.fetch_page("http://site.test/old"), "through the proxy");
  EXPECT_EQ(proxy_.request_targets(),
            (std::vector<std::string>{"http://site.test/a.html", "http://site.test/old", "http://site.test/a.html"}));
}

TEST_F(ProxiedFetchTest, CredentialsOfTheProxyAddressAreSent) {
  PageFetcher fetcher = fetcher_through("http://user:secret@127.0.0.1:" + std::to_string(proxy_.port()));
  fetcher.fetch_page("http://site.test/");
  ASSERT_EQ(proxy_.request_count(), 1u);
  // "user:secret" in base64.
  EXPECT_EQ(test::header_lines(proxy_.requests().front(), "Proxy-Authorization"),
            std::vector<std::string>{"Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="});
}

TEST_F(ProxiedFetchTest, NoProxyHostsGoDirect) {
  ScriptedServer origin;
  origin.add_page("/direct", "straight from the site");
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 1s, .connect_to = {origin.connect_to_rule("near.test")},
                       .proxies = ProxyRules{.http = proxy_address(), .no_proxy = "near.test"}});
  EXPECT_EQ(fetcher.fetch_page("http://near.test/direct"), "straight from the site");
  // A failed fetch (the name does not resolve) leaves nothing behind.
  EXPECT_TRUE(fetcher.fetch_page("http://www.near.test/x").empty());
  fetcher.fetch_page("http://far.test/x");
  EXPECT_EQ(origin.request_targets(), std::vector<std::string>{"/direct"});
  EXPECT_EQ(proxy_.request_targets(), std::vector<std::string>{"http://far.test/x"});
}

TEST_F(ProxiedFetchTest, BoundsHoldThroughTheProxy) {
  // A proxy that never answers is given up after the stall bound.
  proxy_.add_fault("http://site.test/silent", test::ServerReply{test::ServerReply::Kind::kNeverAnswer, "", 0, {}});
  PageFetcher fetcher = fetcher_through(proxy_address());
  EXPECT_TRUE(fetcher.fetch_page("http://site.test/silent").empty());
  // A proxy that cannot be reached fails the fetch.
  PageFetcher refused = fetcher_through("http://127.0.0.1:1");
  EXPECT_TRUE(refused.fetch_page("http://site.test/").empty());
  // Redirections through the proxy count against the same bound.
  for (long i = 0; i <= kMaxRedirections; ++i) {
    proxy_.add_redirect("http://site.test/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  }
  proxy_.add_page("http://site.test/r" + std::to_string(kMaxRedirections + 1), "too far");
  EXPECT_TRUE(fetcher.fetch_page("http://site.test/r0").empty());
}

}  // namespace
}  // namespace tovarin
