// The real tovarin window heard through a real screen reader: Orca speaking
// it on a private Xvfb display and a private session bus (the test runs
// under dbus-run-session), driven by the keyboard alone (xdotool). What Orca
// said is read from its own speech log (tests/support/screen_reader.h): the
// start and end of a crawl whatever has the focus, a failure's reason, the
// entry named on entering the list, the menu, a copy's confirmation, and a
// screen reader that keeps up with a crawl.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"
#include "tests/support/program_window.h"
#include "tests/support/scripted_server.h"
#include "tests/support/screen_reader.h"
#include "tests/support/xvfb_display.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// A start page linking to `pages` pages, each answered after `delay`. Page
// names of letters only, no two of one length, as the crawl's address keys
// tell such addresses apart.
void add_site(test::ScriptedServer& server, int pages, std::chrono::milliseconds delay) {
  std::string start_page;
  for (int i = 0; i < pages; ++i) {
    const std::string target = "/p" + std::string(static_cast<std::size_t>(i) + 1, 'a');
    const std::string body = "page " + target;
    server.add_fault(target, {.bytes = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                              .delay = delay});
    start_page += "<a href=\"" + target + "\">" + target + "</a>\n";
  }
  server.add_page("/", start_page);
}

std::string last_page(const test::ScriptedServer& server, int pages) {
  return server.url("/p" + std::string(static_cast<std::size_t>(pages), 'a'));
}

double seconds_between(SystemClock::time_point from, SystemClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class OrcaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus (dbus-run-session)";
    if (!test::ProgramWindow::tools_present()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    if (!test::ScreenReader::installed()) GTEST_SKIP() << "Orca or speech-dispatcher missing (tools/setup.sh)";
    display_ = std::make_unique<test::XvfbDisplay>(800, 600);
    orca_ = std::make_unique<test::ScreenReader>(*display_);
    if (!orca_->ok()) {
      // Once in a while Orca's first start on a fresh bus says nothing; a
      // second start is given its chance before the test fails.
      std::printf("Orca did not start; starting it again: %s\n", orca_->error().c_str());
      orca_.reset();
      orca_ = std::make_unique<test::ScreenReader>(*display_);
    }
    ASSERT_TRUE(orca_->ok()) << orca_->error();
    std::vector<std::string> env = orca_->program_env();
    // In the sanitizer build: Qt's accessibility bridge keeps a copy of a key
    // whose answer from the screen reader came after Qt had stopped waiting
    // (88-byte blocks allocated inside libQt6Gui), which LeakSanitizer
    // reports at the program's end. That is Qt's, and only a real screen
    // reader brings it out; the program's own leaks are looked for by every
    // other test of it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0");
    window_ = std::make_unique<test::ProgramWindow>(TOVARIN_BINARY, *display_, env);
    ASSERT_TRUE(window_->ok()) << window_->error();
    // Orca names the window once it is active.
    window_->xdotool({"windowfocus", "--sync", window_->window_id()});
    ASSERT_FALSE(orca_->wait_for_speech("Tovarin", 20s).empty()) << orca_->transcript();
  }

  void TearDown() override {
    if (window_ != nullptr) {
      const test::ChildResult result = window_->close();
      EXPECT_EQ(result.exit_code, 0) << result.how_it_ended() << result.err;
      // Qt waits 100 ms for the screen reader's answer to each key, then
      // handles the key itself and says so. Counted, not failed: a busy
      // machine (other tests, a build) delays answers as much as a listener
      // left behind does; ScreenReaderKeepsUpWithAFastCrawl bounds the
      // latter.
      std::size_t unanswered = 0;
      for (std::size_t at = result.err.find("keyEventError"); at != std::string::npos;
           at = result.err.find("keyEventError", at + 1)) {
        ++unanswered;
      }
      std::printf("keys the screen reader did not answer within Qt's wait: %zu\n", unanswered);
      RecordProperty("unanswered_keys", std::to_string(unanswered));
    }
    window_.reset();
    orca_.reset();
    display_.reset();
  }

  // Presses `key` (xdotool's name) once on the program's display.
  void press(const std::string& key) { window_->xdotool({"key", key}); }

  // Types `text` into the address box, which has the focus when the window
  // comes up, at a person's pace: a screen reader's user types no faster,
  // and a screen reader answers Qt's question about each key in time only
  // at such a pace.
  void type_address(const std::string& text) { window_->xdotool({"type", "--delay", "200", text}); }

  // Lets a step's events reach the screen reader before the next key, as a
  // person listening to it waits.
  static void listen_a_moment() { std::this_thread::sleep_for(500ms); }

  // Waits for Orca to say something containing `part` since `since`; the
  // time it was said, or a failure with everything said since.
  ::testing::AssertionResult heard(const std::string& part, SystemClock::time_point since,
                                   std::chrono::milliseconds timeout = 15s, SystemClock::time_point* at = nullptr) {
    const std::vector<test::Utterance> said = orca_->wait_for_speech(part, timeout, since);
    for (const test::Utterance& u : said) {
      if (u.text.find(part) != std::string::npos) {
        if (at != nullptr) *at = u.at;
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "Orca did not say \"" << part << "\"; it said:\n"
                                         << orca_->transcript(since);
  }

  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<test::ScreenReader> orca_;
  std::unique_ptr<test::ProgramWindow> window_;
};

TEST_F(OrcaTest, KeyboardSessionHearsTheCrawlTheEntryTheMenuAndTheCopy) {
  // Twelve pages of 150 ms each: a crawl of about two seconds.
  constexpr int kPages = 12;
  test::ScriptedServer server;
  add_site(server, kPages, 150ms);
  const auto session = SystemClock::now();
  type_address(server.url("/"));
  press("Tab");
  ASSERT_TRUE(heard("Get", session));

  const auto pressed = SystemClock::now();
  press("Return");
  // The start is spoken while the crawl runs, and where-am-I then names the
  // control that has the focus: the list, where Get put it.
  ASSERT_TRUE(heard("正在抓取", pressed, 10s));
  const auto asked = SystemClock::now();
  press("KP_Enter");
  EXPECT_TRUE(heard("抓取结果", asked, 10s));
  listen_a_moment();
  ASSERT_TRUE(server.wait_for_requests(kPages + 1, 30s));
  const auto last_request = SystemClock::now();
  SystemClock::time_point end_said;
  ASSERT_TRUE(heard("抓取完成：有效 " + std::to_string(kPages + 1) + "，总共 " + std::to_string(kPages + 2), pressed,
                    30s, &end_said));
  // Within 3 s of the last page's arrival (its answer is 150 ms late).
  EXPECT_LT(seconds_between(last_request, end_said), 3.0) << orca_->transcript(pressed);

  // Tab past the depth box into the list: the newest entry is named.
  auto step = SystemClock::now();
  press("Tab");
  listen_a_moment();
  press("Tab");
  EXPECT_TRUE(heard(last_page(server, kPages), step));

  // Shift+F10 opens the menu; its first item is named.
  step = SystemClock::now();
  press("shift+F10");
  EXPECT_TRUE(heard("复制", step));
  listen_a_moment();
  press("Escape");
  listen_a_moment();

  // Ctrl+C in the list is confirmed.
  step = SystemClock::now();
  press("ctrl+c");
  EXPECT_TRUE(heard("已复制网址", step));
  listen_a_moment();

  // Return asks the question box's question; Esc answers Cancel.
  step = SystemClock::now();
  press("Return");
  EXPECT_TRUE(heard("是：打开网址，否：复制网址", step));
  listen_a_moment();
  press("Escape");
  listen_a_moment();

  std::printf("what Orca said:\n%s", orca_->transcript(session).c_str());
}

TEST_F(OrcaTest, CrawlThatListsNothingIsSpokenWithItsReason) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::free_port("127.0.0.1")) + "/";
  const auto session = SystemClock::now();
  type_address(refused);
  press("Tab");
  ASSERT_TRUE(heard("Get", session));
  const auto pressed = SystemClock::now();
  press("Return");
  EXPECT_TRUE(heard("没有列出任何网址", pressed));
  EXPECT_TRUE(heard("连接被拒绝", pressed));
  press("Return");  // closes the box
  listen_a_moment();
  std::printf("what Orca said:\n%s", orca_->transcript(session).c_str());
}

// The seconds from Return on Get to the last page's request, for a crawl of
// `server` (whose site has `pages` pages) in `window`.
double crawl_seconds(test::ProgramWindow& window, test::ScriptedServer& server, int pages) {
  window.xdotool({"windowfocus", "--sync", window.window_id()});
  window.xdotool({"type", "--delay", "200", server.url("/")});
  window.xdotool({"key", "Tab"});
  std::this_thread::sleep_for(500ms);
  const std::size_t before = server.request_count();
  const auto pressed = SystemClock::now();
  window.xdotool({"key", "Return"});
  if (!server.wait_for_requests(before + static_cast<std::size_t>(pages) + 1, 60s)) return -1;
  return seconds_between(pressed, SystemClock::now());
}

TEST_F(OrcaTest, ScreenReaderKeepsUpWithAFastCrawl) {
  // Two hundred pages answered after 5 ms each: rows and counters change
  // far faster than anyone could listen.
  constexpr int kPages = 200;
  test::ScriptedServer server;
  add_site(server, kPages, 5ms);

  // The same crawl without any screen reader: the program on a display of
  // its own and on no session bus, so that no accessibility bus is found.
  double alone = 0;
  {
    test::XvfbDisplay quiet_display(800, 600);
    test::ProgramWindow quiet(TOVARIN_BINARY, quiet_display,
                              {"-u", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "-u", "AT_SPI_BUS_ADDRESS",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    alone = crawl_seconds(quiet, server, kPages);
    ASSERT_GT(alone, 0) << "the crawl without a screen reader did not end";
    quiet.close();
  }

  const auto pressed = SystemClock::now();
  const double heard_by_orca = crawl_seconds(*window_, server, kPages);
  ASSERT_GT(heard_by_orca, 0) << "the crawl with Orca did not end";
  ASSERT_TRUE(heard("抓取完成", pressed, 60s));
  // The first key after the crawl: Orca names it (and the control it moves
  // to) as it comes, not after working through the crawl's events.
  const auto key = SystemClock::now();
  press("Tab");
  SystemClock::time_point answered;
  ASSERT_TRUE(heard("2", key, 30s, &answered));
  const double late = seconds_between(key, answered);
  std::printf("crawl of %d pages: %.2f s with Orca, %.2f s without (%.2fx); the next key answered %.2f s after it\n",
              kPages, heard_by_orca, alone, heard_by_orca / alone, late);
  RecordProperty("seconds_with_orca", std::to_string(heard_by_orca));
  RecordProperty("seconds_without", std::to_string(alone));
  RecordProperty("key_answer_seconds", std::to_string(late));
  // Far behind would be tens of seconds; this bounds a listener left behind,
  // not the speed of the machine.
  EXPECT_LT(late, 5.0) << orca_->transcript(pressed);
}

}  // namespace
}  // namespace tovarin
