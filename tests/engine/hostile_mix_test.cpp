// A site of every fault a server can commit (tests/support/hostile_mix.h),
// crawled one page at a time, side by side by default and with 8 transfers:
// the same conversation with the host and the same counters every way, the
// crawl ends, and no descriptor is left open once the page sources and the
// servers have gone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "engine/parallel_page_source.h"
#include "tests/support/hostile_mix.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/recording_host.h"
#include "tests/support/scripted_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "site.test";
constexpr const char* kKeepAliveHost = "kept.test";

struct Crawled {
  std::vector<std::string> calls;
  std::int32_t valid = 0;
  std::int32_t total = 0;
};

Crawled crawl_with(PageSource& pages, const char* depth) {
  test::RecordingHost host("http://site.test/", depth);
  CrawlEngine engine(pages);
  engine.load_download_types();
  engine.start_crawl(host);
  return {host.calls, engine.valid_count(), engine.total_count()};
}

TEST(HostileMix, EveryWayOfCrawlingListsAndCountsTheSameAndLeavesNoDescriptorOpen) {
  // Whatever the first crawl of the process opens for good (libcurl's and
  // OpenSSL's own) is open before the count.
  {
    test::ScriptedServer warm_up;
    warm_up.add_page("/", "warm");
    PageFetcher fetcher({.connect_to = {warm_up.connect_to_rule(kHost)}, .proxies = ProxyRules{}});
    fetcher.fetch(Text("http://site.test/"));
  }
  const std::size_t before = test::open_descriptors_settled(0, 0ms);

  struct Way {
    const char* name;
    std::function<std::unique_ptr<PageSource>(const FetchOptions&)> make;
  };
  const Way ways[] = {
      {"one page at a time", [](const FetchOptions& o) { return std::make_unique<PageFetcher>(o); }},
      {"side by side by default",
       [](const FetchOptions& o) { return std::make_unique<ParallelPageSource>(ParallelOptions{.fetch = o}); }},
      {"8 at once", [](const FetchOptions& o) { return std::make_unique<ParallelPageSource>(8, o); }},
  };
  {
    test::ScriptedServer site;
    test::ScriptedServer keep_alive;
    test::serve_hostile_mix(site, keep_alive, kHost, kKeepAliveHost, 300, 7);
    const FetchOptions options{.connect_to = {site.connect_to_rule(kHost), keep_alive.connect_to_rule(kKeepAliveHost)},
                               .proxies = ProxyRules{}};
    std::vector<Crawled> crawls;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      const std::unique_ptr<PageSource> pages = way.make(options);
      crawls.push_back(crawl_with(*pages, "12"));
    }
    ASSERT_GT(crawls[0].valid, 50);
    for (std::size_t i = 1; i < crawls.size(); ++i) {
      SCOPED_TRACE(ways[i].name);
      EXPECT_EQ(crawls[i].calls, crawls[0].calls);
      EXPECT_EQ(crawls[i].valid, crawls[0].valid);
      EXPECT_EQ(crawls[i].total, crawls[0].total);
    }
    // Every kind of fault was met.
    for (std::size_t kind = 0; kind < test::kHostileFaultKinds; ++kind) {
      bool met = false;
      for (const std::string& target : site.request_targets()) met = met || test::hostile_fault_of(target) == kind;
      EXPECT_TRUE(met) << "no address of fault " << kind << " was requested";
    }
    EXPECT_GT(keep_alive.request_count(), 0u);
  }
  EXPECT_EQ(test::open_descriptors_settled(before, 5s), before);
}

}  // namespace
}  // namespace tovarin
