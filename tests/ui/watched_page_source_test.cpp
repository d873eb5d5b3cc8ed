// The page source that lets the window paint during a slow fetch: bodies
// come back exactly as the inner source gives them, in order; a slow fetch
// calls back once, in the calling thread, while it is still waiting.

#include "ui/watched_page_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fetches with a PageFetcher, except that the address "throw" throws.
class ThrowingOnRequest final : public PageSource {
 public:
  Bytes fetch_page(const Text& address) override {
    if (address == "throw") throw std::runtime_error("no page");
    return fetcher_.fetch_page(address);
  }

 private:
  PageFetcher fetcher_{FetchOptions{.proxies = ProxyRules{}}};
};

TEST(WatchedPageSource, GivesTheInnerBodiesInOrderAndCallsBackOnceWhileASlowFetchWaits) {
  ScriptedServer server;
  server.add_page("/quick", "quick");
  const std::string slow = ScriptedServer::response(200, "slow body");
  // Everything but the last byte at once, the last byte a second later.
  server.add_fault("/slow", {.kind = test::ServerReply::Kind::kDrip,
                             .bytes = slow,
                             .count = slow.size() - 1,
                             .interval = 1000ms});
  ThrowingOnRequest inner;
  const std::thread::id caller = std::this_thread::get_id();
  std::string fetching;
  std::vector<std::string> called_back;  // what was being fetched, at each call
  bool in_caller_thread = true;
  bool slow_still_waiting = false;
  WatchedPageSource pages(inner, 20ms, [&] {
    called_back.push_back(fetching);
    in_caller_thread = in_caller_thread && std::this_thread::get_id() == caller;
    // The slow body's last byte has not been sent: the fetch still waits.
    if (fetching == "/slow") slow_still_waiting = server.request_count() == 2;
  });

  struct Step {
    std::string target;
    Bytes body;
  };
  const Step steps[] = {
      {"/quick", bytes("quick")},
      {"/slow", bytes("slow body")},
      {"/missing", bytes("not found")},
      {"/quick", bytes("quick")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    fetching = step.target;
    const Bytes body = pages.fetch_page(server.url(step.target));
    EXPECT_EQ(body, step.body);
  }
  EXPECT_TRUE(in_caller_thread);
  EXPECT_TRUE(slow_still_waiting);
  // Once for the slow fetch; the quick ones may have taken long on a busy
  // machine, but never more than once each.
  EXPECT_EQ(std::count(called_back.begin(), called_back.end(), "/slow"), 1);
  EXPECT_LE(called_back.size(), 4u);

  // An exception of the inner source reaches the caller, and the source
  // goes on working.
  EXPECT_THROW(pages.fetch_page("throw"), std::runtime_error);
  EXPECT_EQ(pages.fetch_page(server.url("/quick")), bytes("quick"));
}

}  // namespace
}  // namespace tovarin
