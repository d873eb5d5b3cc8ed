// How a fetch went, beside its body: the final status, each address it was
// redirected to, and why it gave nothing or broke off, for every failure the
// fetcher itself knows (its bounds, a stop, a proxy) and those libcurl
// reports. Real fetches of a scripted server on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;
using test::ServerReply;

TEST(FetchDetails, StatusRedirectionsAndTheWordForEachFailure) {
  ScriptedServer server;
  server.add_page("/ok", "hello");
  server.add_redirect("/chain", "/mid");
  server.add_redirect("/mid", "http://other.test/end", 301);
  server.add_page("/end", "end");
  server.add_redirect("/loop", "/loop");
  server.add_redirect("/ftp", "ftp://site.test/x");
  server.add_page("/big", std::string(3000, 'b'));
  const std::string long_answer = ScriptedServer::response(200, std::string(5000, 'r'));
  // The third field of the fault counts the bytes sent before the reset: the header and 500 of the
  // 5000 body bytes. That is under the 1000-byte body bound, so the case expects a connection
  // failure rather than too_big.
  server.add_fault("/reset", ServerReply{ServerReply::Kind::kResetAfter, long_answer, long_answer.size() - 4500});
  server.add_fault("/silent", ServerReply{ServerReply::Kind::kNeverAnswer, "", 0, {}});
  server.add_raw("/nine", "no status line at all\n");
  server.add_raw("/nothing", "");
  server.add_raw("/gone", ScriptedServer::response(404, ""));

  // These options are shared by every case except the proxy case. connect_to sends every host to
  // the scripted server, so the names site.test and other.test need no resolver.
  FetchOptions options;
  options.connect_to = {server.connect_all_rule()};
  options.connect_timeout = 2s;
  options.stall_timeout = 1s;
  // With a bound of 2, /loop is followed twice, and both redirections are recorded. The third 302
  // then ends the fetch with too_many_redirections, keeping 302 as the status and an empty body.
  options.max_redirections = 2;
  // /big serves 3000 bytes. The fetch keeps exactly the first 1000 and reports too_big with status
  // 200.
  options.max_body_bytes = 1000;
  options.proxies = ProxyRules{};
  FetchOptions dead_proxy = options;
  // This copy keeps every bound and changes only the proxies. Both schemes point at port 1 of
  // loopback, where nothing listens.
  dead_proxy.proxies = ProxyRules{.http = "http://127.0.0.1:1", .https = "http://127.0.0.1:1"};
  // The flag is already set before the fetch starts, so that case expects status 0, no body and
  // cut_short.
  const std::atomic<bool> stopped{true};

  struct Case {
    const char* why;
    Text address;
    int status;
    FetchError error;
    std::vector<Text> redirections;
    std::optional<std::size_t> body_size;  // nullopt: not checked
    const FetchOptions* options = nullptr;  // nullptr: `options`
    const std::atomic<bool>* interrupt = nullptr;
  };
  // Each row lists the expected status, error, redirections and body size, then optionally its own
  // options and interrupt flag.
  const std::vector<Case> cases = {
      {"a page", "http://site.test/ok", 200, FetchError::none, {}, 5},
      {"a status that is no error", "http://site.test/gone", 404, FetchError::none, {}, 0},
      {"two redirections", "http://site.test/chain", 200, FetchError::none,
       {"http://site.test/mid", "http://other.test/end"}, 3},
      {"a loop past the bound", "http://site.test/loop", 302, FetchError::too_many_redirections,
       {"http://site.test/loop", "http://site.test/loop"}, 0},
      {"a redirection to ftp", "http://site.test/ftp", 302, FetchError::bad_redirection, {"ftp://site.test/x"}, 0},
      {"a body past its bound keeps the bound", "http://site.test/big", 200, FetchError::too_big, {}, 1000},
      {"a reset mid-body", "http://site.test/reset", 200, FetchError::connection, {}, std::nullopt},
      {"a server that never answers", "http://site.test/silent", 0, FetchError::stalled, {}, 0},
      {"an answer without a status line", "http://site.test/nine", 0, FetchError::bad_response, {}, 0},
      {"no answer at all", "http://site.test/nothing", 0, FetchError::bad_response, {}, 0},
      {"no address", "not an address", 0, FetchError::bad_address, {}, 0},
      {"not a web address", "ftp://site.test/", 0, FetchError::bad_address, {}, 0},
      {"a stopped fetch", "http://site.test/ok", 0, FetchError::cut_short, {}, 0, nullptr, &stopped},
      {"a proxy nobody listens on", "http://site.test/ok", 0, FetchError::proxy, {}, 0, &dead_proxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh fetcher, built from that case's options or the shared ones, and given
    // its interrupt flag if it has one.
    PageFetcher fetcher(c.options != nullptr ? *c.options : options, c.interrupt);
    const PageResult result = fetcher.fetch(c.address);
    EXPECT_EQ(result.details.status, c.status);
    // The errors are compared as words, so a failed expectation prints readable names.
    EXPECT_EQ(fetch_error_word(result.details.error), fetch_error_word(c.error));
    // A failure always comes with a message; success never does.
    EXPECT_EQ(result.details.message.empty(), c.error == FetchError::none) << result.details.message;
    EXPECT_EQ(result.details.redirections, c.redirections);
    // Only the reset case skips this check, since how much of its body arrives before the reset is
    // not fixed.
    if (c.body_size) {
      EXPECT_EQ(result.body.size(), *c.body_size);
    }
    // Elapsed time is checked for every case, including those that fail before any connection is
    // made.
    EXPECT_GE(result.details.seconds, 0.0);
  }
}

}  // namespace
}  // namespace tovarin
