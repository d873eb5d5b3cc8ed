// The desktop's proxy decision: Qt's proxies in libcurl's form; questions
// asked on one thread of the decision's own and their answers kept per
// scheme, host and port for a while; no answer in time sends the fetch
// direct rather than holding it, and every other fetch for a while; a
// question nobody waits for is not asked; neither the decision's end nor an
// interrupted crawl waits for a question that does not come back; and Qt's
// query itself where the desktop sets nothing (the environment).

#include "ui/desktop_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/parallel_page_source.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"
#include "tests/ui/crawl_outcome.h"
#include "tests/ui/recording_asker.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::RecordingAsker;

TEST(CurlProxyAddress, GivesLibcurlsFormOfEachKind) {
  QNetworkProxy no_host(QNetworkProxy::HttpProxy, QString(), 3128);
  QNetworkProxy socks_local(QNetworkProxy::Socks5Proxy, "127.0.0.1", 1080);
  socks_local.setCapabilities(socks_local.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
  const struct {
    const char* name;
    QNetworkProxy proxy;
    std::optional<std::string> address;
  } cases[] = {
      {"None", QNetworkProxy(QNetworkProxy::NoProxy), ""},
      {"Http", QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", 3128), "http://proxy.test:3128"},
      {"Credentials", QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", 8080, "us er", "p@ss:w/rd"),
       "http://us%20er:p%40ss%3Aw%2Frd@proxy.test:8080"},
      {"Ipv6", QNetworkProxy(QNetworkProxy::HttpProxy, "::1", 3128), "http://[::1]:3128"},
      // The proxy resolves names, as Qt's own SOCKS 5 connections do.
      {"Socks5", QNetworkProxy(QNetworkProxy::Socks5Proxy, "socks.test", 1080), "socks5h://socks.test:1080"},
      {"Socks5LocalNames", socks_local, "socks5://127.0.0.1:1080"},
      // A caching proxy cannot tunnel https.
      {"HttpCaching", QNetworkProxy(QNetworkProxy::HttpCachingProxy, "cache.test", 3128), std::nullopt},
      {"FtpCaching", QNetworkProxy(QNetworkProxy::FtpCachingProxy, "ftp.test", 21), std::nullopt},
      {"NoHost", no_host, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl_proxy_address(c.proxy), c.address) << c.name;
  }
}

TEST(CachedProxyDecision, AsksOnceOnOneThreadOfItsOwnForManyFetchThreads) {
  const auto asker = std::make_shared<RecordingAsker>();
  const ProxyDecision decide = cached_proxy_decision(RecordingAsker::asker(asker), 60s, 10s);
  const struct {
    ProxyQuery query;
    std::string answer;
  } queries[] = {
      {{"http", "site.test", 80}, "http://proxy-for-http:3128"},
      {{"http", "SITE.test", 80}, "http://proxy-for-http:3128"},  // the same host
      {{"https", "site.test", 443}, "http://proxy-for-https:3128"},
      {{"http", "site.test", 8080}, "http://proxy-for-http:3128"},
  };
  std::vector<std::thread> fetchers;
  std::set<std::thread::id> fetcher_ids;
  std::mutex ids_mutex;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    fetchers.emplace_back([&] {
      {
        const std::lock_guard lock(ids_mutex);
        fetcher_ids.insert(std::this_thread::get_id());
      }
      for (int round = 0; round < 50; ++round) {
        for (const auto& q : queries) {
          if (decide(q.query) != q.answer) ++wrong;
        }
      }
    });
  }
  for (std::thread& fetcher : fetchers) fetcher.join();
  EXPECT_EQ(wrong.load(), 0);
  // One question per scheme, host and port; the port only where it is not
  // the scheme's default.
  std::vector<std::string> asked = asker->asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"http://site.test/", "http://site.test:8080/", "https://site.test/"}));
  ASSERT_EQ(asker->threads().size(), 1u);
  EXPECT_EQ(fetcher_ids.count(*asker->threads().begin()), 0u);
}

TEST(CachedProxyDecision, AnswersAreKeptForTheirLifetimeOnly) {
  const auto asker = std::make_shared<RecordingAsker>();
  const ProxyDecision decide = cached_proxy_decision(RecordingAsker::asker(asker), 100ms, 10s);
  const ProxyQuery query{"http", "site.test", 80};
  decide(query);
  decide(query);
  EXPECT_EQ(asker->asked().size(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(decide(query), "http://proxy-for-http:3128");
  EXPECT_EQ(asker->asked().size(), 2u);
  // No answer is no decision, and is asked again next time.
  const ProxyQuery unanswered{"http", "unanswered.test", 80};
  EXPECT_EQ(decide(unanswered), std::nullopt);
  EXPECT_EQ(decide(unanswered), std::nullopt);
  EXPECT_EQ(asker->asked().size(), 4u);
}

// Calls `done` every 5 ms until it is true or `timeout` has passed; whether
// it became true.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// How long `act` took.
template <typename Act>
std::chrono::steady_clock::duration timed(Act act) {
  const auto start = std::chrono::steady_clock::now();
  act();
  return std::chrono::steady_clock::now() - start;
}

const std::string kProxyForHttp = "http://proxy-for-http:3128";

TEST(ProxyDecider, AnAnswerNotInTimeGoesDirectAndSoDoesEveryAddressForAWhile) {
  const auto asker = std::make_shared<RecordingAsker>();
  asker->hold();
  ProxyDecider decider(RecordingAsker::asker(asker), 60s, 600ms, 900ms);
  const ProxyDecision decide = decider.decision();

  // The one address waits its wait, then goes direct.
  std::optional<std::string> answer;
  const auto slow_took = timed([&] { answer = decide({"http", "slow.test", 80}); });
  EXPECT_EQ(answer, "");
  EXPECT_GE(slow_took, 600ms);
  EXPECT_LT(slow_took, 10s);
  // For a while every other address goes direct without waiting, and is
  // not even queued behind the question that did not come back.
  const auto other_took = timed([&] { answer = decide({"http", "other.test", 80}); });
  EXPECT_EQ(answer, "");
  EXPECT_LT(other_took, 300ms);
  // After that while, still at once: the question out is older than any
  // wait, so one queued behind it could only wait its whole wait.
  std::this_thread::sleep_for(1000ms);
  const auto third_took = timed([&] { answer = decide({"http", "third.test", 80}); });
  EXPECT_EQ(answer, "");
  EXPECT_LT(third_took, 300ms);
  EXPECT_EQ(asker->asked(), std::vector<std::string>{"http://slow.test/"});

  // The answer comes after all: it is kept and used, and once the while has
  // passed the settings are asked again.
  asker->release();
  EXPECT_TRUE(eventually([&] { return decide({"http", "slow.test", 80}) == kProxyForHttp; }));
  EXPECT_TRUE(eventually([&] { return decide({"http", "later.test", 80}) == kProxyForHttp; }));
  EXPECT_EQ(asker->asked(), (std::vector<std::string>{"http://slow.test/", "http://later.test/"}));
}

TEST(ProxyDecider, QuestionsNobodyWaitsForAnyMoreAreNotAsked) {
  const auto asker = std::make_shared<RecordingAsker>();
  asker->hold();
  // No while of direct fetches after a late answer: every question below
  // is queued.
  ProxyDecider decider(RecordingAsker::asker(asker), 60s, 600ms, 0ms);
  const ProxyDecision decide = decider.decision();
  std::optional<std::string> first_answer;
  std::thread first([&] { first_answer = decide({"http", "slow.test", 80}); });
  ASSERT_TRUE(eventually([&] { return !asker->asked().empty(); }));
  // Queued behind the slow question; its fetch gives up and goes direct.
  EXPECT_EQ(decide({"http", "queued.test", 80}), "");
  first.join();
  EXPECT_EQ(first_answer, "");
  // The slow question is now out for longer than any fetch waits: another
  // address goes direct at once rather than queue behind it.
  std::optional<std::string> answer;
  const auto third_took = timed([&] { answer = decide({"http", "third.test", 80}); });
  EXPECT_EQ(answer, "");
  EXPECT_LT(third_took, 300ms);

  // Once the slow question is back, the thread goes on to the next one that
  // a fetch waits for, not to the one given up.
  asker->release();
  EXPECT_TRUE(eventually([&] { return decide({"http", "slow.test", 80}) == kProxyForHttp; }));
  EXPECT_EQ(decide({"http", "probe.test", 80}), kProxyForHttp);
  EXPECT_EQ(asker->asked(), (std::vector<std::string>{"http://slow.test/", "http://probe.test/"}));
}

// end() never waits longer than it is told: a thread inside a question that
// does not come back is left to end on its own, every fetch waiting for it
// ends at once, and once its question comes back it lets go of all it held.
TEST(ProxyDecider, EndWaitsNoLongerThanItsBoundAndEndsEveryWait) {
  enum class Question { never_asked, answered, back_within_the_bound, never_back };
  const struct {
    const char* name;
    Question question;
    bool ended;  // what end() says: the thread has ended
  } cases[] = {
      {"never asked", Question::never_asked, true},
      {"answered before", Question::answered, true},
      {"back within the bound", Question::back_within_the_bound, true},
      {"never back", Question::never_back, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asker = std::make_shared<RecordingAsker>();
    if (c.question != Question::answered) asker->hold();
    auto decider = std::make_unique<ProxyDecider>(RecordingAsker::asker(asker), 60s, 30s);
    ProxyDecision decide = decider->decision();
    std::optional<std::string> waited = std::string("not asked");
    std::thread fetch;
    if (c.question == Question::answered) {
      EXPECT_EQ(decide({"http", "site.test", 80}), kProxyForHttp);
    } else if (c.question != Question::never_asked) {
      fetch = std::thread([&] { waited = decide({"http", "site.test", 80}); });
      ASSERT_TRUE(eventually([&] { return !asker->asked().empty(); }));
    }
    std::thread releaser;
    if (c.question == Question::back_within_the_bound) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        asker->release();
      });
    }
    bool ended = false;
    const auto end_took = timed([&] { ended = decider->end(c.question == Question::never_back ? 200ms : 10s); });
    EXPECT_EQ(ended, c.ended);
    EXPECT_LT(end_took, 5s);
    if (fetch.joinable()) {
      // The fetch waiting for the answer was not kept for its 30 s.
      const auto fetch_took = timed([&] { fetch.join(); });
      EXPECT_LT(fetch_took, 5s);
      if (c.question == Question::never_back) {
        EXPECT_EQ(waited, std::nullopt);
      }
    }
    if (releaser.joinable()) releaser.join();
    // An ended decision answers at once, and asks nothing.
    const std::size_t asked = asker->asked().size();
    EXPECT_EQ(decide({"http", "after.test", 80}), std::nullopt);
    decider.reset();
    EXPECT_EQ(decide({"http", "after.test", 80}), std::nullopt);
    EXPECT_EQ(asker->asked().size(), asked);
    // The thread left behind ends once its question is back, and the last
    // copy of the decision gone, nothing holds the asker but this test.
    decide = nullptr;
    asker->release();
    EXPECT_TRUE(eventually([&] { return asker.use_count() == 1; }));
  }
}

// A fetch of a crawl waiting for the decision ends as soon as the crawl is
// interrupted, not when the decision's wait runs out; the site is never
// asked for anything.
TEST(ProxyDeciderInACrawl, AnInterruptedCrawlDoesNotWaitForTheDecision) {
  test::ScriptedServer server;
  server.add_page("/", "root");
  const auto asker = std::make_shared<RecordingAsker>();
  asker->hold();
  ProxyDecider decider(RecordingAsker::asker(asker), 60s, 30s);
  FetchOptions options = test::options_for(server);
  options.proxy_decision = decider.decision();
  std::atomic<bool> interrupt{false};
  ParallelPageSource pages(kDefaultTransfers, options, &interrupt);
  CrawlEngine engine(pages);
  engine.load_download_types();
  test::RecordingHost host(test::kCrawlStart, "2");
  std::thread crawl([&] { engine.start_crawl(host); });
  EXPECT_TRUE(eventually([&] { return !asker->asked().empty(); }));
  interrupt = true;
  const auto took = timed([&] { crawl.join(); });
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(asker->asked(), std::vector<std::string>{"http://site.test/"});
  asker->release();
}

// Qt's own query where no desktop is named: libproxy reads the
// environment's http_proxy and no_proxy.
TEST(AskQtForProxy, FollowsTheEnvironmentWhereTheDesktopSetsNothing) {
  for (const char* name : {"DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "http_proxy",
                           "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  setenv("http_proxy", "http://127.0.0.1:3128", 1);
  setenv("no_proxy", "near.test", 1);
  EXPECT_EQ(ask_qt_for_proxy("http://far.test/"), "http://127.0.0.1:3128");
  EXPECT_EQ(ask_qt_for_proxy("http://xn--fiq228c.test:8080/"), "http://127.0.0.1:3128");
  EXPECT_EQ(ask_qt_for_proxy("http://near.test/"), "");
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_EQ(ask_qt_for_proxy("http://far.test/"), "");
}

}  // namespace
}  // namespace tovarin
