// The real tovarin program as a child process: a start without a display
// fails with status 255 and a message; under a private Xvfb display, closing
// the window during a crawl stops the crawl and ends the program with 0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/fetch_limits.h"
#include "tests/support/child_process.h"
#include "tests/support/program_window.h"
#include "tests/support/scripted_server.h"
#include "tests/support/xvfb_display.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::run_child;

// The program built next to this test binary (BUILD/tests -> BUILD/app).
std::string program_path() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto program = self.parent_path().parent_path() / "app" / "tovarin";
  return std::filesystem::exists(program) ? program.string() : std::string();
}

TEST(Program, StartWithoutADisplayFailsWithStatus255AndAMessage) {
  const std::string program = program_path();
  if (program.empty()) GTEST_SKIP() << "tovarin is not built";
  struct Case {
    const char* what;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"no display at all", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"}},
      {"xcb named, no DISPLAY", {"-u", "DISPLAY", "QT_QPA_PLATFORM=xcb"}},
      {"a display nobody serves", {"-u", "QT_QPA_PLATFORM", "DISPLAY=127.0.0.1:59"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(program);
    const test::ChildResult result = run_child(argv, 30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_NE(result.err.find("tovarin: cannot start:"), std::string::npos) << result.err;
  }
}

TEST(Program, ClosingTheWindowDuringACrawlEndsTheProgramWithStatus0) {
  const std::string program = program_path();
  if (program.empty()) GTEST_SKIP() << "tovarin is not built";
  if (!test::ProgramWindow::tools_present()) GTEST_SKIP() << "Xvfb, xdotool or import missing";

  // The root links to a page that takes a few seconds to arrive and then to
  // one more page, which a stopped crawl never asks for.
  test::ScriptedServer server;
  server.add_page("/", R"(<a href="/slow">slow</a> <a href="/after">after</a>)");
  server.add_fault("/slow", {.kind = test::ServerReply::Kind::kDrip,
                             .bytes = test::ScriptedServer::response(200, std::string(60, 's')),
                             .count = 4,
                             .interval = 100ms});
  server.add_page("/after", "after");

  test::XvfbDisplay display(800, 600);
  test::ProgramWindow tovarin(program, display, {});
  ASSERT_TRUE(tovarin.ok()) << tovarin.error();
  tovarin.start_crawl(server.url("/"));
  ASSERT_TRUE(server.wait_for_requests(2, 20000ms));  // "/" and "/slow"
  // Esc while "/slow" is still arriving: the window handles it at once.
  const test::ChildResult result = tovarin.close();
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, 0) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(server.request_targets(), (std::vector<std::string>{"/", "/slow"}));
}

// Pages that never answer, fetched side by side: closing the window ends
// every transfer at once, and the program ends long before the stall bound
// (a minute) would have ended the fetches.
TEST(Program, ClosingTheWindowWhilePagesNeverAnswerEndsTheProgramAtOnce) {
  const std::string program = program_path();
  if (program.empty()) GTEST_SKIP() << "tovarin is not built";
  if (!test::ProgramWindow::tools_present()) GTEST_SKIP() << "Xvfb, xdotool or import missing";

  constexpr int kSilentPages = 8;
  test::ScriptedServer server;
  std::string root;
  for (int i = 0; i < kSilentPages; ++i) {
    root += "<a href=\"/silent" + std::to_string(i) + "\">x</a>\n";
    server.add_fault("/silent" + std::to_string(i), {test::ServerReply::Kind::kNeverAnswer, "", 0, {}});
  }
  server.add_page("/", root);

  test::XvfbDisplay display(800, 600);
  test::ProgramWindow tovarin(program, display, {});
  ASSERT_TRUE(tovarin.ok()) << tovarin.error();
  // Depth 1: the silent pages' own links would not be followed, so every
  // one of them can be fetched at once.
  tovarin.start_crawl(server.url("/"), "1");
  // The root, then one request per transfer.
  ASSERT_TRUE(server.wait_for_requests(1 + static_cast<std::size_t>(kDefaultTransfers), 20000ms))
      << server.request_count();
  const auto closed_at = std::chrono::steady_clock::now();
  const test::ChildResult result = tovarin.close();
  const auto took = std::chrono::steady_clock::now() - closed_at;
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, 0) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(server.request_count(), 1 + static_cast<std::size_t>(kDefaultTransfers));
  // Far below the minute a silent server would hold a fetch otherwise.
  EXPECT_LT(took, 10s);
  std::printf("the program ended %.3f s after Esc\n", std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace tovarin
