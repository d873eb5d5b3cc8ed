// tovarin-crawl over a site of every fault a server can commit
// (tests/support/hostile_mix.h): one page at a time, by default and with
// --parallel 8 it lists the same addresses in the same order, prints the
// same counters and ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/hostile_mix.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

TEST(CrawlHostileMix, EveryModeListsAndCountsTheSame) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  ScriptedServer site(kHostileMixHost, 80);
  ScriptedServer kept(kHostileMixKeptHost, 80);
  serve_hostile_mix(site, kept, kHostileMixHost, kHostileMixKeptHost, 300, 7);
  const std::string start = std::string("http://") + kHostileMixHost + "/";

  std::vector<ChildResult> runs;
  const std::vector<std::vector<std::string>> modes = {{"--parallel", "1"}, {}, {"--parallel", "8"}};
  for (const std::vector<std::string>& mode : modes) {
    std::vector<std::string> argv = {TOVARIN_CRAWL_BINARY};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.push_back(start);
    argv.push_back("12");
    runs.push_back(run_child(argv, 120s));
  }
  ASSERT_GT(lines_of(runs[0].out).size(), 50u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "--parallel 1" : i == 1 ? "by default" : "--parallel 8");
    ASSERT_FALSE(runs[i].timed_out);
    EXPECT_EQ(runs[i].exit_code, 0) << runs[i].err;
    EXPECT_EQ(runs[i].out, runs[0].out);
    EXPECT_EQ(runs[i].err, runs[0].err);
  }
}

}  // namespace
}  // namespace tovarin::test
