// tovarin-crawl when its crawl breaks off: a thread that cannot be started
// (the user's process limit reached) ends the crawl, never the program. The
// command ends its page source, prints the counters, flushes the report,
// says why and exits with its own status.

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/tovarin-crawl/exit_status.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

// A user id no process of the machine runs as, so that the process limit
// counts the command alone (the limit counts every process and thread of
// the real user).
constexpr uid_t kLoneUser = 47133;

// Runs tovarin-crawl as kLoneUser with at most `processes` processes and
// threads for that user: the command itself and processes - 1 threads.
ChildResult run_crawl_limited(const std::vector<std::string>& args, rlim_t processes) {
  std::vector<std::string> argv = {TOVARIN_CRAWL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child([&argv, processes]() -> int {
    const rlimit limit{processes, processes};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kLoneUser) != 0 ||
        ::setuid(kLoneUser) != 0)
      return 126;
    std::vector<char*> c_argv;
    for (std::string& arg : argv) c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);
    ::execv(c_argv[0], c_argv.data());
    return 127;
  });
  return child.finish(60s);
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CrawlFailure, ThreadThatCannotStartEndsTheCrawlWithCountersReportAndItsOwnStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the command as a user with a process limit";
  const std::string h = std::string("http://") + kCrawlFailureHost;
  ScriptedServer server(kCrawlFailureHost, 80);
  // The start page is listed; its first link keeps the crawl waiting, so
  // that it plans ahead and starts more transfers than the limit allows.
  server.add_page("/", "<a href=\"" + h + "/slow\">slow</a>\n<a href=\"" + h + "/b\">b</a>\n");
  server.add_fault("/slow", ServerReply{ServerReply::Kind::kRaw, ScriptedServer::response(200, "slow page"), 0, 0ms,
                                        300ms});
  server.add_page("/b", "page b, never reached");
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::filesystem::path report = dir.path() / "visits.jsonl";

  // The command and one transfer thread.
  const ChildResult r = run_crawl_limited({"--parallel", "8", "--report", report.string(), h + "/"}, 2);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, crawl_tool::code(crawl_tool::ExitStatus::crawl_failed)) << r.err;
  EXPECT_EQ(r.out, h + "\n");
  EXPECT_NE(r.err.find("有效：1 总共：3\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tovarin-crawl: the crawl broke off: Resource temporarily unavailable\n"), std::string::npos)
      << r.err;
  // The report holds the visit made before the crawl broke off.
  const std::vector<std::string> lines = lines_of(read_whole(report));
  ASSERT_EQ(lines.size(), 1u) << read_whole(report);
  EXPECT_NE(lines[0].find("\"outcome\":\"listed\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tovarin::test
