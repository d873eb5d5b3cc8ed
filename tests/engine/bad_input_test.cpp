// Whatever the user types as start address or depth, a crawl gives the
// result its rules give or a quiet empty crawl, and never breaks.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using test::RecordingHost;
using test::ScriptedServer;

// Every host and port goes to one scripted server, so no address typed here
// can reach anything else.
class BadInputTest : public ::testing::Test {
 protected:
  BadInputTest()
      : fetcher_({.connect_timeout = std::chrono::seconds(5), .stall_timeout = std::chrono::seconds(5),
                  .connect_to = {server_.connect_all_rule()}, .proxies = ProxyRules{}}) {}

  RecordingHost crawl(const Text& address, const Text& depth = "0") {
    CrawlEngine engine(fetcher_);
    engine.load_download_types();
    RecordingHost host(address, depth);
    engine.start_crawl(host);
    last_depth_limit_ = engine.TEST_walk().depth_limit();
    return host;
  }

  ScriptedServer server_;
  PageFetcher fetcher_;
  std::int32_t last_depth_limit_ = 0;
};

struct AddressCase {
  const char* name;
  Text address;
  bool listed;                    // the address is listed as typed
  std::vector<std::string> targets;  // request targets the server saw
};

const Text kLong = "http://site.test/" + std::string(3 << 20, 'a');

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

std::vector<AddressCase> address_cases() {
  return {
      {"empty", "", false, {}},
      {"all_spaces", "      ", false, {}},
      {"three_mib_long", kLong, false, {}},
      {"three_mib_of_bytes_over_0x80", "http://site.test/" + std::string(3 << 20, '\x80'), false, {}},
      {"chinese_path", "http://site.test/\xD6\xD0\xCE\xC4", true, {"/\xD6\xD0\xCE\xC4"}},
      {"lone_lead_byte_at_end", "http://site.test/a\x81", true, {"/a\x81"}},
      {"space_in_path", "http://site.test/a b", true, {"/a%20b"}},
      // Control characters never reach the request line.
      {"control_character", "http://site.test/a\x01" "b", false, {}},
      {"line_break_in_path", "http://site.test/a\r\nX-Injected: 1", false, {}},
      {"line_feed_in_host", "http://site.test\nX-Injected: 1/", false, {}},
      {"with_port", "http://site.test:8080/p", true, {"/p"}},
      {"port_too_big", "http://site.test:99999/p", false, {}},
      {"port_not_a_number", "http://site.test:abc/p", false, {}},
      {"dot_segments", "http://site.test/a/../b/./c", true, {"/b/c"}},
      {"dot_segments_above_the_root", "http://site.test/../../etc/passwd", true, {"/etc/passwd"}},
      {"user_name_too_long", "http://" + std::string(200, 'u') + ":p@site.test/", false, {}},
      // libcurl reads the first path segment as the host: a web fetch of
      // host "etc", never the local file.
      {"three_slashes", "http:///etc/passwd", true, {"/passwd"}},
      {"file_scheme", "file:///etc/passwd", false, {}},
      {"http_lookalike_scheme", "httpfile:///etc/passwd", false, {}},
  };
}

class StartAddressTest : public BadInputTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(StartAddressTest, ListsOrEndsQuietly) {
  const AddressCase& c = GetParam();
  const RecordingHost host = crawl(c.address);
  // The start page is counted in every case; a listed page of depth 0 adds
  // the visits of its links (none here: the 404 body of the server).
  EXPECT_EQ(host.listed, c.listed ? std::vector<Text>{c.address} : std::vector<Text>{});
  EXPECT_EQ(host.calls.back(), "enable");
  EXPECT_EQ(server_.request_targets(), c.targets);
  for (const std::string& request : server_.requests()) {
    EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, StartAddressTest, ::testing::ValuesIn(address_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BadInputTest, UserNameAndPasswordGoAsBasicAuthorization) {
  server_.add_page("/auth", "secret page");
  const RecordingHost host = crawl("http://user:secret@site.test/auth");
  EXPECT_EQ(host.listed, std::vector<Text>{"http://user:secret@site.test/auth"});
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string request = server_.requests()[0];
  EXPECT_EQ(test::header_lines(request, "Authorization"),
            std::vector<std::string>{"Authorization: Basic dXNlcjpzZWNyZXQ="});
  // The credentials go in that header only, never in the request line or Host.
  EXPECT_EQ(test::request_target(request), "/auth");
  EXPECT_EQ(test::header_lines(request, "Host"), std::vector<std::string>{"Host: site.test"});
}

struct DepthCase {
  const char* name;
  Text text;
  std::int32_t limit;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class DepthTextTest : public BadInputTest, public ::testing::WithParamInterface<DepthCase> {};

// A chain of three pages: as many are fetched as the depth limit allows.
TEST_P(DepthTextTest, GivesTheLimitAndTheCrawlFollowsIt) {
  const DepthCase& c = GetParam();
  server_.add_page("/", "<a href=\"http://site.test/a\">a</a>");
  server_.add_page("/a", "<a href=\"http://site.test/b\">b</a>..");
  server_.add_page("/b", "end of the chain");
  const RecordingHost host = crawl("http://site.test/", c.text);
  EXPECT_EQ(last_depth_limit_, c.limit);
  const std::size_t fetched = c.limit < 0 ? 0 : std::min<std::int64_t>(std::int64_t{c.limit} + 1, 3);
  EXPECT_EQ(server_.request_count(), fetched);
  EXPECT_EQ(host.listed.size(), fetched);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, DepthTextTest,
    ::testing::Values(DepthCase{"full_width_three", "\xA3\xB3", 3},
                      DepthCase{"full_width_plus_two", "\xA3\xAB\xA3\xB2", 2},
                      DepthCase{"full_width_minus_one", "\xA3\xAD\xA3\xB1", -1},
                      DepthCase{"full_width_space_then_one", "\xA1\xA1\xA3\xB1", 1},
                      DepthCase{"two_signs", "+-1", 0},
                      DepthCase{"wraps_to_one", "4294967297", 1},
                      DepthCase{"wraps_to_the_lowest", "2147483648", INT_MIN},
                      DepthCase{"twenty_digits", "99999999999999999999", 1661992959},
                      DepthCase{"negative_wraps_positive", "-12345678901", 539222987},
                      DepthCase{"garbage_bytes", "\xFF\xFF\x81", 0},
                      DepthCase{"lone_lead_byte", "\xA3", 0},
                      DepthCase{"control_then_digit", "\x01" "2", 0},
                      DepthCase{"megabyte_of_digits", std::string(1 << 20, '9'), -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarin
