// Where a redirection leads: Location values resolved against the address
// that answered them, on the raw bytes, and the request line that reaches the
// server afterwards.

#include "engine/fetch_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

struct LocationCase {
  const char* name;
  std::string base;
  std::string location;
  std::string resolved;
};

class ResolveLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ResolveLocationTest, FollowsTheReferenceRules) {
  const LocationCase& c = GetParam();
  const std::optional<FetchAddress> base = parse_fetch_address(c.base);
  ASSERT_TRUE(base) << c.base;
  EXPECT_EQ(resolve_location(c.location, *base), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLocationTest,
    ::testing::Values(
        LocationCase{"Absolute", "http://a.test/d/p?q", "https://b.test/x", "https://b.test/x"},
        LocationCase{"AbsoluteOtherCase", "http://a.test/d/p", "HTTP://b.test/x", "HTTP://b.test/x"},
        LocationCase{"NetworkPath", "https://a.test/d/p", "//b.test/x?y", "https://b.test/x?y"},
        LocationCase{"AbsolutePath", "http://a.test:8080/d/p?q", "/x/y.html", "http://a.test:8080/x/y.html"},
        LocationCase{"AbsolutePathDots", "http://a.test/d/p", "/x/./y/../z", "http://a.test/x/z"},
        LocationCase{"RelativePath", "http://a.test/d/e/p?q", "x.html", "http://a.test/d/e/x.html"},
        LocationCase{"RelativeUp", "http://a.test/d/e/p", "../x.html", "http://a.test/d/x.html"},
        LocationCase{"RelativeAboveRoot", "http://a.test/d/p", "../../../x", "http://a.test/x"},
        LocationCase{"RelativeDot", "http://a.test/d/p", "./", "http://a.test/d/"},
        LocationCase{"RelativeDotDot", "http://a.test/d/e/p", "..", "http://a.test/d/"},
        LocationCase{"RelativeOnRoot", "http://a.test", "x", "http://a.test/x"},
        LocationCase{"QueryOnly", "http://a.test/d/p?a=1", "?b=2", "http://a.test/d/p?b=2"},
        LocationCase{"Empty", "http://a.test/d/p?a=1", "", "http://a.test/d/p?a=1"},
        LocationCase{"FragmentOnly", "http://a.test/d/p?a=1", "#top", "http://a.test/d/p?a=1"},
        LocationCase{"FragmentDropped", "http://a.test/d/p", "/x#y", "http://a.test/x"},
        LocationCase{"BlanksDropped", "http://a.test/d/p", " \t/ok.html  \t", "http://a.test/ok.html"},
        LocationCase{"CredentialsKept", "http://u:pw@a.test/d/p", "/x", "http://u:pw@a.test/x"},
        LocationCase{"GbkRaw", "http://a.test/d/p", "/\xD6\xD0.html", "http://a.test/\xD6\xD0.html"},
        LocationCase{"GbkRelative", "http://a.test/\xD6\xD0/p", "\xCE\xC4.html?k=\xD6\xD0 v",
                     "http://a.test/\xD6\xD0/\xCE\xC4.html?k=\xD6\xD0 v"},
        LocationCase{"EscapesKept", "http://a.test/d/p", "x%2Fy%20z", "http://a.test/d/x%2Fy%20z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every host goes to one scripted server; the request line of the request
// that follows the redirection is what the table names.
TEST(RedirectionOnTheWire, TargetsKeepTheirBytes) {
  const struct {
    const char* name;
    std::string from;
    std::string location;
    std::string request_line;
  } cases[] = {
      {"GbkAbsolutePath", "/a/p", "/\xD6\xD0.html", "GET /\xD6\xD0.html HTTP/1.0"},
      {"GbkQueryWithSpace", "/b/p", "?a=\xD6\xD0 b", "GET /b/p?a=\xD6\xD0%20b HTTP/1.0"},
      {"TrailingBlanks", "/c/p", "/ok.html  ", "GET /ok.html HTTP/1.0"},
      {"RelativeWithDots", "/d/e/p", "../f/./g.html", "GET /d/f/g.html HTTP/1.0"},
      {"RelativeGbk", "/\xD6\xD0/p", "\xCE\xC4 x.html#frag", "GET /\xD6\xD0/\xCE\xC4%20x.html HTTP/1.0"},
      {"NetworkPath", "/h/p", "//other.test/n?q=1", "GET /n?q=1 HTTP/1.0"},
  };
  for (const auto& c : cases) {
    test::ScriptedServer server;
    PageFetcher fetcher({.connect_timeout = 2s, .stall_timeout = 2s, .connect_to = {server.connect_all_rule()},
                         .proxies = ProxyRules{}});
    server.add_redirect(c.from, c.location);
    fetcher.fetch_page("http://site.test" + c.from);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), c.request_line) << c.name;
  }
}

}  // namespace
}  // namespace tovarin
