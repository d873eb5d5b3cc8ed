// The desktop's proxy decision: Qt's proxies in libcurl's form; questions
// asked on one thread of the decision's own and their answers kept per
// scheme, host and port for a while; no answer in time ends a fetch rather
// than holding it; and Qt's query itself where the desktop sets nothing
// (the environment).

#include "ui/desktop_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovarin {
namespace {

using namespace std::chrono_literals;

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

// A way of asking that records what it was asked and on which thread, and
// can be held until released. The decision's thread keeps it alive (a
// held question may outlive the decision).
class RecordingAsker {
 public:
  static ProxyAsker asker(const std::shared_ptr<RecordingAsker>& recorder) {
    return [recorder](const std::string& address) { return recorder->ask(address); };
  }
  std::optional<std::string> ask(const std::string& address) {
    std::unique_lock lock(mutex_);
    asked_.push_back(address);
    threads_.insert(std::this_thread::get_id());
    released_.wait(lock, [&] { return !held_; });
    if (address.find("unanswered") != std::string::npos) return std::nullopt;
    return "http://proxy-for-" + address.substr(0, address.find(':')) + ":3128";
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::vector<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  std::set<std::thread::id> threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<std::string> asked_;
  std::set<std::thread::id> threads_;
};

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

TEST(CachedProxyDecision, AQuestionThatDoesNotComeBackEndsTheFetchesInsteadOfHoldingThem) {
  const auto asker = std::make_shared<RecordingAsker>();
  asker->hold();
  {
    const ProxyDecision decide = cached_proxy_decision(RecordingAsker::asker(asker), 60s, 200ms);
    // Not answered within the wait: no decision.
    EXPECT_EQ(decide({"http", "slow.test", 80}), std::nullopt);
    // The thread has been held longer than the wait: later questions are
    // not queued behind it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(decide({"http", "other.test", 80}), std::nullopt);
    EXPECT_EQ(asker->asked(), std::vector<std::string>{"http://slow.test/"});
    // The decision goes while its thread is held: nothing waits for it.
  }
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
