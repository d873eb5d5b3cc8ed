// Host names outside ASCII: a GBK name goes on the wire in its ASCII form
// (中文.test is xn--fiq228c.test), in a first address and in a redirection,
// direct and through a proxy, before the proxy decision; the page is the
// page of the name. And the proxy decision of FetchOptions: asked for every
// request with the name as it goes on the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/fetch_address.h"
#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;

// 中文 in GBK, and the name's ASCII form.
constexpr const char* kChinese = "\xD6\xD0\xCE\xC4";
constexpr const char* kChineseHost = "\xD6\xD0\xCE\xC4.test";
constexpr const char* kAsciiHost = "xn--fiq228c.test";

std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(HostForTheWire, ConvertsNamesOutsideAscii) {
  const struct {
    const char* name;
    std::string host;
    std::optional<std::string> wire;
  } cases[] = {
      {"Ascii", "site.test", "site.test"},
      {"AsciiKeepsItsCase", "Site.TEST", "Site.TEST"},
      {"AsciiUnderscore", "a_b.test", "a_b.test"},
      {"IpAddress", "127.0.0.1", "127.0.0.1"},
      {"Ipv6", "[::1]", "[::1]"},
      {"Chinese", kChineseHost, kAsciiHost},
      {"ChineseCapitalTld", std::string(kChinese) + ".TEST", kAsciiHost},
      {"ChineseLabelInside", std::string("www.") + kChinese + ".test", std::string("www.") + kAsciiHost},
      // Full-width letters map to their ASCII forms (UTS #46).
      {"FullWidth", "\xA3\xC1\xA3\xC2\xA3\xC3" + std::string(kChinese) + ".test", "xn--abc-x68do18h.test"},
      // ☆ (A1EE) is no letter of a name.
      {"Disallowed", "\xA1\xEE.test", std::nullopt},
      // Not GBK: a lead byte without its trail byte.
      {"InvalidGbk", "\xD6.test", std::nullopt},
      // A label longer than 63 bytes once converted.
      {"LabelTooLong", std::string(70, 'x') + kChinese + ".test", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_for_the_wire(c.host), c.wire) << c.name;
  }
}

TEST(HostForTheWire, TheParsedAddressCarriesTheAsciiForm) {
  const std::optional<FetchAddress> address =
      parse_fetch_address(std::string("http://user:pw@") + kChineseHost + ":8080/\xD6\xD0.html?q=\xCE\xC4#top");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->host, kAsciiHost);
  EXPECT_EQ(address->port, "8080");
  EXPECT_EQ(address->authority, std::string("user:pw@") + kAsciiHost + ":8080");
  // The path keeps its GBK bytes, as for every address.
  EXPECT_EQ(address->request_target, "/\xD6\xD0.html?q=\xCE\xC4");
  // A relative redirection stays on the converted name.
  EXPECT_EQ(resolve_location("/x", *address), std::string("http://user:pw@") + kAsciiHost + ":8080/x");
  EXPECT_FALSE(parse_fetch_address("http://\xA1\xEE.test/"));
}

TEST(IdnFetch, DirectTheServerSeesTheAsciiName) {
  ScriptedServer server;
  server.add_page("/p.html", "chinese host");
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s,
                       .connect_to = {server.connect_to_rule(kAsciiHost)}, .proxies = ProxyRules{}});
  EXPECT_EQ(fetcher.fetch_page(std::string("http://") + kChineseHost + "/p.html"), "chinese host");
  ASSERT_EQ(server.request_count(), 1u);
  const std::string request = server.requests().front();
  EXPECT_EQ(request_line(request), "GET /p.html HTTP/1.0");
  EXPECT_EQ(test::header_lines(request, "Host"), std::vector<std::string>{std::string("Host: ") + kAsciiHost});
}

TEST(IdnFetch, ARedirectionToAChineseNameIsFollowed) {
  ScriptedServer server;
  server.add_redirect("/start", std::string("http://") + kChineseHost + "/\xD6\xD0.html");
  server.add_page("/\xD6\xD0.html", "after the redirection");
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s,
                       .connect_to = {server.connect_to_rule("site.test"), server.connect_to_rule(kAsciiHost)},
                       .proxies = ProxyRules{}});
  EXPECT_EQ(fetcher.fetch_page("http://site.test/start"), "after the redirection");
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_line(requests[1]), "GET /\xD6\xD0.html HTTP/1.0");
  EXPECT_EQ(test::header_lines(requests[1], "Host"), std::vector<std::string>{std::string("Host: ") + kAsciiHost});
}

TEST(IdnFetch, ANameThatCannotBeConvertedEndsTheFetch) {
  ScriptedServer server;
  server.add_redirect("/start", "http://\xA1\xEE.test/x");
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s, .connect_to = {server.connect_all_rule()},
                       .proxies = ProxyRules{}});
  EXPECT_TRUE(fetcher.fetch_page("http://\xA1\xEE.test/").empty());
  EXPECT_EQ(server.request_count(), 0u);
  // In a redirection: the fetch ends there, like an unresolvable name.
  EXPECT_TRUE(fetcher.fetch_page("http://site.test/start").empty());
  EXPECT_EQ(server.request_targets(), std::vector<std::string>{"/start"});
}

TEST(IdnFetch, TheProxySeesTheAsciiNameAndNoProxyMatchesIt) {
  ScriptedServer proxy;
  proxy.add_page(std::string("http://") + kAsciiHost + "/p.html", "through the proxy");
  proxy.add_redirect("http://site.test/go", std::string("http://") + kChineseHost + ":8080/q");
  const std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy.port());
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s,
                       .proxies = ProxyRules{.http = proxy_address, .https = proxy_address}});
  EXPECT_EQ(fetcher.fetch_page(std::string("http://") + kChineseHost + "/p.html"), "through the proxy");
  fetcher.fetch_page("http://site.test/go");
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{
                                       std::string("GET http://") + kAsciiHost + "/p.html HTTP/1.0",
                                       "GET http://site.test/go HTTP/1.0",
                                       std::string("GET http://") + kAsciiHost + ":8080/q HTTP/1.0",
                                   }));

  // no_proxy names the ASCII form: the fetch goes direct.
  ScriptedServer origin;
  origin.add_page("/direct", "straight from the site");
  PageFetcher bypassing({.connect_timeout = 2s, .stall_timeout = 2s,
                         .connect_to = {origin.connect_to_rule(kAsciiHost)},
                         .proxies = ProxyRules{.http = proxy_address, .no_proxy = "fiq228c.test,xn--fiq228c.test"}});
  EXPECT_EQ(bypassing.fetch_page(std::string("http://") + kChineseHost + "/direct"), "straight from the site");
  EXPECT_EQ(proxy.request_count(), 3u);
}

// A proxy decision of the options' own: what it is asked, and where the
// fetch then goes.
class RecordingDecision {
 public:
  explicit RecordingDecision(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  ProxyDecision decision() {
    return [this](const ProxyQuery& query) {
      const std::lock_guard lock(mutex_);
      asked_.push_back(std::string(query.scheme) + " " + std::string(query.host) + " " + std::to_string(query.port));
      return answer_;
    };
  }
  std::vector<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::optional<std::string> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST(ProxyDecisionTest, IsAskedForEveryRequestWithTheWireName) {
  ScriptedServer proxy;
  proxy.add_redirect("http://site.test/a", std::string("https://") + kChineseHost + "/b");
  RecordingDecision decide("http://127.0.0.1:" + std::to_string(proxy.port()));
  // The environment names another proxy: the decision wins.
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s,
                       .proxies = ProxyRules{.http = "http://127.0.0.1:1"}, .proxy_decision = decide.decision()});
  fetcher.fetch_page("http://site.test/a");
  fetcher.fetch_page(std::string("http://") + kChineseHost + ":8080/c");
  EXPECT_EQ(decide.asked(), (std::vector<std::string>{"http site.test 80", std::string("https ") + kAsciiHost + " 443",
                                                      std::string("http ") + kAsciiHost + " 8080"}));
  // The https address went through the proxy's tunnel (which the scripted
  // server does not open); the http ones in absolute form.
  const std::vector<std::string> lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET http://site.test/a HTTP/1.0");
  EXPECT_EQ(lines[1], std::string("CONNECT ") + kAsciiHost + ":443 HTTP/1.1");
  EXPECT_EQ(lines[2], std::string("GET http://") + kAsciiHost + ":8080/c HTTP/1.0");
}

TEST(ProxyDecisionTest, EmptyGoesDirectAndNoDecisionSendsNothing) {
  ScriptedServer origin;
  origin.add_page("/x", "direct page");
  RecordingDecision direct{std::string()};
  PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s, .connect_to = {origin.connect_to_rule("site.test")},
                       .proxy_decision = direct.decision()});
  EXPECT_EQ(fetcher.fetch_page("http://site.test/x"), "direct page");

  RecordingDecision none{std::nullopt};
  PageFetcher undecided({.connect_timeout = 2s, .stall_timeout = 2s,
                         .connect_to = {origin.connect_to_rule("site.test")}, .proxy_decision = none.decision()});
  EXPECT_TRUE(undecided.fetch_page("http://site.test/x").empty());
  EXPECT_EQ(none.asked(), std::vector<std::string>{"http site.test 80"});
  EXPECT_EQ(origin.request_count(), 1u);
}

}  // namespace
}  // namespace tovarin
