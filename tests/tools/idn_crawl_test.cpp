// Host names in Chinese through the real command, in a locale that is not
// UTF-8: a start address 中文.localhost and a redirection to it reach the
// site under the name's ASCII form, direct and through squid (whose log
// shows the ASCII form); the listing keeps the name as it was given.
//
// The site is served on 127.0.0.1 under names below "localhost", which
// libcurl resolves to loopback by itself; squid finds them in its hosts file.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/temp_dir.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// 中文.localhost in UTF-8 (the command line) and GBK (a Location header),
// and its ASCII form.
constexpr const char* kUtf8Name = "\xE4\xB8\xAD\xE6\x96\x87.localhost";
constexpr const char* kGbkName = "\xD6\xD0\xCE\xC4.localhost";
constexpr const char* kAsciiName = "xn--fiq228c.localhost";

TEST(IdnCrawl, ChineseHostNamesDirectAndThroughSquid) {
  test::ScriptedServer site;
  const std::string port = std::to_string(site.port());
  site.add_page("/", R"(<a href="/a">a</a> the root)");
  site.add_page("/a", "page a");
  // An ASCII name that sends the crawl to the Chinese one.
  site.add_redirect("/go", std::string("http://") + kGbkName + ":" + port + "/a");
  test::SquidProxy squid({.hosts = {{kAsciiName, "127.0.0.1"}, {"site.localhost", "127.0.0.1"}}});

  const std::string start = std::string("http://") + kUtf8Name + ":" + port + "/";
  const std::string redirected = "http://site.localhost:" + port + "/go";
  const std::vector<std::string> listed = {std::string("http://") + kUtf8Name + ":" + port,
                                           std::string("http://") + kUtf8Name + ":" + port + "/a"};
  const std::string host_header = std::string("Host: ") + kAsciiName + ":" + port;
  const std::vector<std::string> no_proxy = {"/usr/bin/env", "-u", "http_proxy", "-u", "all_proxy", "-u", "ALL_PROXY",
                                             "-u", "no_proxy", "-u", "NO_PROXY", "LC_ALL=C"};
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::size_t logged;  // requests through squid
  } cases[] = {
      {"Direct", no_proxy, 0},
      {"ThroughSquid", {"/usr/bin/env", "-u", "no_proxy", "-u", "NO_PROXY", "LC_ALL=C", "http_proxy=" + squid.address()},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = site.request_count();
    std::vector<std::string> argv = c.environment;
    argv.insert(argv.end(), {TOVARIN_CRAWL_BINARY, start, "5"});
    const test::ChildResult crawl = test::run_child(argv, 60s);
    EXPECT_EQ(crawl.exit_code, 0) << crawl.err;
    EXPECT_EQ(test::lines_of(crawl.out), listed);

    argv = c.environment;
    argv.insert(argv.end(), {TOVARIN_CRAWL_BINARY, redirected, "0"});
    const test::ChildResult redirection = test::run_child(argv, 60s);
    EXPECT_EQ(redirection.exit_code, 0) << redirection.err;
    EXPECT_EQ(test::lines_of(redirection.out), std::vector<std::string>{redirected});

    const std::vector<std::string> requests = site.requests();
    ASSERT_EQ(requests.size(), before + 4);
    EXPECT_EQ(test::header_lines(requests[before], "Host"), std::vector<std::string>{host_header});
    EXPECT_EQ(test::header_lines(requests[before + 1], "Host"), std::vector<std::string>{host_header});
    EXPECT_EQ(test::header_lines(requests[before + 3], "Host"), std::vector<std::string>{host_header});
    if (c.logged != 0) {
      const std::vector<test::AccessLogEntry> log = squid.wait_for_log(c.logged);
      ASSERT_EQ(log.size(), c.logged);
      EXPECT_EQ(log[0].target, std::string("http://") + kAsciiName + ":" + port + "/");
      EXPECT_EQ(log[1].target, std::string("http://") + kAsciiName + ":" + port + "/a");
      EXPECT_EQ(log[2].target, redirected);
      EXPECT_EQ(log[3].target, std::string("http://") + kAsciiName + ":" + port + "/a");
    } else {
      EXPECT_TRUE(squid.access_log().empty());
    }
  }
}

}  // namespace
}  // namespace tovarin
