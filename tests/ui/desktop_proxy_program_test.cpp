// The real window follows the desktop's proxy settings: GNOME's (read from a
// GSettings key file) and KDE's (kioslaverc, read through kreadconfig5),
// manual and automatic with a PAC script, send every request of a crawl
// through a real squid, and the window lists what a direct crawl lists;
// GNOME's "none" goes direct even with http_proxy set. Host names in
// Chinese work direct and through squid. The program ends with status 0
// after each crawl, a PAC crawl included. A PAC script that cannot be had in
// time (its server accepts and stays silent, or answers late) costs a crawl
// the decision's wait once, then the crawl goes direct and lists what a
// direct crawl lists, and Esc ends the program at once at any moment,
// whatever libproxy is doing.
//
// The site is served on 127.0.0.1 under names below "localhost", which
// libcurl resolves to loopback by itself, so a direct crawl needs no name
// server; squid finds the same names in its hosts file.

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/program_window.h"
#include "tests/support/raw_listener.h"
#include "tests/support/scripted_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"
#include "ui/desktop_proxy.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ProgramWindow;
using test::ScriptedServer;

constexpr const char* kSiteName = "site.localhost";
// 中文.localhost, in UTF-8 as it is typed, and in its ASCII form.
constexpr const char* kChineseName = "\xE4\xB8\xAD\xE6\x96\x87.localhost";
constexpr const char* kChineseAscii = "xn--fiq228c.localhost";

// Every variable through which a desktop or the environment could name a
// proxy, unset; each case then sets its own.
const std::vector<std::string> kClearedEnvironment = {
    "-u", "http_proxy",       "-u", "https_proxy",   "-u", "HTTP_PROXY",      "-u", "HTTPS_PROXY",
    "-u", "all_proxy",        "-u", "ALL_PROXY",     "-u", "no_proxy",        "-u", "NO_PROXY",
    "-u", "DESKTOP_SESSION",  "-u", "KDE_FULL_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID",
    "-u", "XDG_CURRENT_DESKTOP", "-u", "GSETTINGS_BACKEND"};

// A small site of relative links (a crawl appends "/x" to the page's
// address): the root, two pages below it and one below each of those, each
// page of a length of its own (pages of one length count as one). With the
// window's depth of 2 a crawl fetches and lists all five.
// Sorted: the window fetches side by side once a page is slow (through a
// proxy, soon), so the order of the requests is all that may change.
const std::vector<std::string> kTargets = {"/", "/a", "/a/x", "/b", "/b/y"};

std::vector<std::string> sorted(std::vector<std::string> targets) {
  std::sort(targets.begin(), targets.end());
  return targets;
}

void serve_site(ScriptedServer& server) {
  server.add_page("/", R"(<a href="/a">a</a> <a href="/b">b</a> root)");
  server.add_page("/a", R"(<a href="/x">x</a> page a)");
  server.add_page("/a/x", "page a/x, the end of a branch");
  server.add_page("/b", R"(<a href="/y">y</a> page b, longer than the others)");
  server.add_page("/b/y", "page b/y, the end of the other branch");
}

// A desktop's proxy settings, written where the desktop keeps them, and
// the environment that makes libproxy read them.
struct DesktopSettings {
  const char* name;
  std::vector<std::string> environment;  // entries for /usr/bin/env

  // GNOME, with the GSettings key file back end of `config`.
  static DesktopSettings gnome(const char* name, const test::TempDir& config, const std::string& keys) {
    config.write("glib-2.0/settings/keyfile", keys);
    return {name,
            {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.path().string(), "DESKTOP_SESSION=gnome"}};
  }
  // KDE, with kioslaverc in `config`.
  static DesktopSettings kde(const char* name, const test::TempDir& config, const std::string& settings) {
    config.write("kioslaverc", "[Proxy Settings]\n" + settings);
    return {name, {"KDE_FULL_SESSION=true", "XDG_CONFIG_HOME=" + config.path().string()}};
  }
};

std::string gnome_pac_keys(const std::string& pac_address) {
  return "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_address + "'\n";
}

std::string gnome_manual_keys(const test::SquidProxy& squid) {
  return "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='" + squid.host() +
         "'\nport=" + std::to_string(squid.port()) + "\n";
}

class DesktopProxyProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramWindow::tools_present()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    if (access("/usr/bin/kreadconfig5", X_OK) != 0) GTEST_SKIP() << "kreadconfig5 missing (libkf5config-bin)";
    serve_site(site_);
    pac_.add_page("/proxy.pac", "function FindProxyForURL(url, host) {\n"
                                "  return \"PROXY " + squid_.host() + ":" + std::to_string(squid_.port()) +
                                    "; DIRECT\";\n}\n");
  }

  std::string start_address(const char* name) const {
    return std::string("http://") + name + ":" + std::to_string(site_.port()) + "/";
  }
  std::string pac_address() const { return pac_.url("/proxy.pac"); }

  // A program with `settings` in its environment.
  std::unique_ptr<ProgramWindow> program(const DesktopSettings& settings) {
    std::vector<std::string> env = kClearedEnvironment;
    env.insert(env.end(), settings.environment.begin(), settings.environment.end());
    // Qt's GTK theme (a GNOME session) would start GTK's accessibility
    // bridge, which looks for a session bus the tests do not have and keeps
    // a few bytes it never frees.
    env.push_back("NO_AT_BRIDGE=1");
    return std::make_unique<ProgramWindow>(TOVARIN_BINARY, display_, env);
  }

  // Esc, then checks that the program ended with status 0; how long it took
  // from Esc.
  static Clock::duration close(ProgramWindow& window) {
    const auto closed_at = Clock::now();
    const test::ChildResult result = window.close();
    const Clock::duration took = Clock::now() - closed_at;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return took;
  }

  struct Run {
    std::string picture;  // the window's last picture
    Clock::duration listed_after{};  // from the click on Get to the site's last request
    Clock::duration closing{};       // from Esc to the program's end
  };

  // Runs one crawl of `address` in a new window with `settings`; waits for
  // `requests` more requests at the site and for the window's picture
  // (`expected` when one is given, else once it stays still), then runs
  // `before_closing` (given when Get was clicked), closes the window and
  // checks the program's end.
  Run crawl(const DesktopSettings& settings, const std::string& address, std::size_t requests,
            const std::string& expected = {},
            const std::function<void(Clock::time_point clicked_at)>& before_closing = {}) {
    SCOPED_TRACE(settings.name);
    const std::size_t before = site_.request_count();
    const std::unique_ptr<ProgramWindow> window = program(settings);
    EXPECT_TRUE(window->ok()) << window->error();
    if (!window->ok()) return {};
    window->start_crawl(address);
    const auto clicked_at = Clock::now();
    Run run;
    EXPECT_TRUE(site_.wait_for_requests(before + requests, 30000ms)) << site_.request_count() - before;
    run.listed_after = Clock::now() - clicked_at;
    run.picture = expected.empty() ? window->settled_picture() : window->picture_like(expected);
    if (before_closing) before_closing(clicked_at);
    run.closing = close(*window);
    return run;
  }

  // The site's request targets from the `from`-th request on.
  std::vector<std::string> targets_since(std::size_t from) const {
    const std::vector<std::string> all = site_.request_targets();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  ScriptedServer site_;
  ScriptedServer pac_;
  test::SquidProxy squid_{{.hosts = {{kSiteName, "127.0.0.1"}, {kChineseAscii, "127.0.0.1"}}}};
  test::XvfbDisplay display_{800, 600};
};

TEST_F(DesktopProxyProgramTest, EachDesktopSettingCrawlsThroughSquidAndListsWhatADirectCrawlLists) {
  const std::string start = start_address(kSiteName);
  const std::string squid_port = std::to_string(squid_.port());
  test::TempDir gnome_none, gnome_manual, gnome_pac, kde_none, kde_manual, kde_pac;
  // Per desktop: its "none", which goes direct whatever the environment
  // says, then its manual and automatic settings. Qt's look follows the
  // desktop (KDE's fonts and colours), so each desktop's direct crawl is
  // the picture its proxied crawls must show.
  const struct {
    DesktopSettings none;
    std::vector<DesktopSettings> proxied;
  } desktops[] = {
      {DesktopSettings::gnome("GNOME none", gnome_none, "[system/proxy]\nmode='none'\n"),
       {DesktopSettings::gnome("GNOME manual", gnome_manual, gnome_manual_keys(squid_)),
        DesktopSettings::gnome("GNOME PAC", gnome_pac,
                               "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_address() + "'\n")}},
      {DesktopSettings::kde("KDE none", kde_none, "ProxyType=0\n"),
       {DesktopSettings::kde("KDE manual", kde_manual,
                             "ProxyType=1\nhttpProxy=http://" + squid_.host() + " " + squid_port + "\n"),
        DesktopSettings::kde("KDE PAC", kde_pac, "ProxyType=2\nProxy Config Script=" + pac_address() + "\n")}},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.none.name);
    DesktopSettings none = desktop.none;
    none.environment.push_back("http_proxy=" + squid_.address());
    const std::size_t logged_before_direct = squid_.access_log().size();
    std::size_t site_before = site_.request_count();
    const std::string direct = crawl(none, start, kTargets.size()).picture;
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(sorted(targets_since(site_before)), kTargets);
    EXPECT_EQ(squid_.access_log().size(), logged_before_direct);

    for (const DesktopSettings& settings : desktop.proxied) {
      SCOPED_TRACE(settings.name);
      site_before = site_.request_count();
      const std::size_t logged_before = squid_.access_log().size();
      const std::string picture = crawl(settings, start, kTargets.size(), direct).picture;
      // The same list and counters as the direct crawl.
      EXPECT_TRUE(picture == direct) << "the window shows another listing";
      EXPECT_EQ(sorted(targets_since(site_before)), kTargets);
      // Every request went through squid, in absolute form.
      const std::vector<test::AccessLogEntry> log = squid_.wait_for_log(logged_before + kTargets.size());
      ASSERT_EQ(log.size(), logged_before + kTargets.size());
      std::vector<std::string> proxied;
      for (std::size_t i = 0; i < kTargets.size(); ++i) {
        const test::AccessLogEntry& entry = log[logged_before + i];
        EXPECT_EQ(entry.method, "GET");
        EXPECT_EQ(entry.status, 200) << entry.target << " " << entry.result;
        proxied.push_back(entry.target);
      }
      std::vector<std::string> expected;
      for (const std::string& target : kTargets) expected.push_back(start.substr(0, start.size() - 1) + target);
      EXPECT_EQ(sorted(proxied), expected);
    }
  }
}

// libproxy's PAC runner has crashed programs at their exit (its
// JavaScriptCore unloaded under threads of its own): the window ends with
// status 0 after every PAC crawl, run after run.
TEST_F(DesktopProxyProgramTest, EndsWithStatus0AfterEveryPacCrawl) {
  test::TempDir config;
  const DesktopSettings pac = DesktopSettings::gnome(
      "GNOME PAC", config, "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_address() + "'\n");
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    crawl(pac, start_address(kSiteName), kTargets.size());
  }
  EXPECT_EQ(squid_.wait_for_log(6 * kTargets.size()).size(), 6 * kTargets.size());
}

// A start address with a Chinese host name, typed into the window: the site
// and the proxy see its ASCII form; the listing (in Chinese) is the same
// either way.
TEST_F(DesktopProxyProgramTest, ChineseHostNamesDirectAndThroughSquid) {
  const std::string start = start_address(kChineseName);
  const std::string host_header = std::string("Host: ") + kChineseAscii + ":" + std::to_string(site_.port());

  test::TempDir none, manual;
  const std::string direct =
      crawl(DesktopSettings::gnome("GNOME none", none, "[system/proxy]\nmode='none'\n"), start, kTargets.size())
          .picture;
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(sorted(targets_since(0)), kTargets);
  for (const std::string& request : site_.requests()) {
    EXPECT_EQ(test::header_lines(request, "Host"), std::vector<std::string>{host_header});
  }

  const std::string proxied =
      crawl(DesktopSettings::gnome("GNOME manual", manual, gnome_manual_keys(squid_)), start, kTargets.size(), direct)
          .picture;
  EXPECT_TRUE(proxied == direct) << "the window shows another listing";
  const std::vector<test::AccessLogEntry> log = squid_.wait_for_log(kTargets.size());
  ASSERT_EQ(log.size(), kTargets.size()) << (log.empty() ? std::string() : log.front().target);
  EXPECT_EQ(log.front().target, std::string("http://") + kChineseAscii + ":" + std::to_string(site_.port()) + "/");
  for (const std::string& request : site_.requests()) {
    EXPECT_EQ(test::header_lines(request, "Host"), std::vector<std::string>{host_header});
  }
}

// The closing figures a test prints, as the program test does.
void print_closing(const char* what, Clock::duration took) {
  std::printf("%s: the program ended %.3f s after Esc\n", what, std::chrono::duration<double>(took).count());
}

// A PAC server that accepts and never answers: libproxy waits for it for
// good. The crawl waits for the decision once, at most its wait, then lists
// the site direct (nothing reaches squid); Esc after the listing, with
// libproxy still waiting, ends the program at once with status 0.
TEST_F(DesktopProxyProgramTest, APacServerThatNeverAnswersCostsTheWaitOnceAndNeverHoldsTheEnd) {
  test::RawListener silent_pac([](test::RawListener::Connection& c) {
    c.read_request();
    c.wait_until_stopped(120s);
  });
  const std::string start = start_address(kSiteName);
  test::TempDir none, hung;
  const std::string direct =
      crawl(DesktopSettings::gnome("GNOME none", none, "[system/proxy]\nmode='none'\n"), start, kTargets.size())
          .picture;
  ASSERT_FALSE(direct.empty());

  const std::size_t site_before = site_.request_count();
  const std::size_t logged_before = squid_.access_log().size();
  const Run run = crawl(DesktopSettings::gnome("GNOME PAC, never answered", hung,
                                               gnome_pac_keys("http://127.0.0.1:" + std::to_string(silent_pac.port()) +
                                                              "/proxy.pac")),
                        start, kTargets.size(), direct);
  EXPECT_TRUE(run.picture == direct) << "the window shows another listing";
  EXPECT_EQ(sorted(targets_since(site_before)), kTargets);
  EXPECT_GE(silent_pac.accepted(), 1u);  // libproxy did ask for the script
  EXPECT_EQ(squid_.access_log().size(), logged_before);
  // The decision's wait once, not once per page (five of them) or per host.
  EXPECT_LT(run.listed_after, kDecisionWait + 10s);
  EXPECT_LT(run.closing, 2s);
  print_closing("after the listing, libproxy still waiting", run.closing);
}

// Esc while the first fetch waits for a PAC script that never comes: the
// program ends at once with status 0, and the site is never asked.
TEST_F(DesktopProxyProgramTest, ClosingWhileAFetchWaitsForTheDecisionEndsTheProgramAtOnce) {
  test::RawListener silent_pac([](test::RawListener::Connection& c) {
    c.read_request();
    c.wait_until_stopped(120s);
  });
  test::TempDir hung;
  const std::unique_ptr<ProgramWindow> window = program(DesktopSettings::gnome(
      "GNOME PAC, never answered", hung,
      gnome_pac_keys("http://127.0.0.1:" + std::to_string(silent_pac.port()) + "/proxy.pac")));
  ASSERT_TRUE(window->ok()) << window->error();
  window->start_crawl(start_address(kSiteName));
  // libproxy is fetching the script: the crawl's first fetch waits.
  for (int i = 0; i < 1000 && silent_pac.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(silent_pac.accepted(), 1u);
  const Clock::duration took = close(*window);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(site_.request_count(), 0u);
  print_closing("during the decision's wait", took);
}

// The program that ends through _exit (libproxy still inside a question)
// skips Qt's own hand-over of the clipboard; it hands it over itself: an
// entry copied (Ctrl+C in the list) before Esc stays on the clipboard, with
// the desktop's clipboard manager, once the program has gone.
TEST_F(DesktopProxyProgramTest, ACopiedEntryGoesToTheClipboardManagerAtTheFastEnd) {
  test::RawListener silent_pac([](test::RawListener::Connection& c) {
    c.read_request();
    c.wait_until_stopped(120s);
  });
  test::ChildProcess manager({"/usr/bin/env", "DISPLAY=" + display_.name(), TEST_CLIPBOARD_MANAGER_BINARY});
  ASSERT_TRUE(manager.wait_for_output([](const std::string& out) { return out == "ready\n"; }, 10s))
      << manager.out() << manager.err();
  test::TempDir hung;
  const std::unique_ptr<ProgramWindow> window = program(DesktopSettings::gnome(
      "GNOME PAC, never answered", hung,
      gnome_pac_keys("http://127.0.0.1:" + std::to_string(silent_pac.port()) + "/proxy.pac")));
  ASSERT_TRUE(window->ok()) << window->error();
  const std::string start = start_address(kSiteName);
  window->start_crawl(start);
  // The decision's wait, then the site direct. The newest entry, the last
  // listed, stays selected; from Get, two Tabs take the focus to the list.
  ASSERT_TRUE(site_.wait_for_requests(kTargets.size(), 30000ms));
  window->settled_picture();
  window->xdotool({"windowfocus", "--sync", window->window_id()});
  window->xdotool({"key", "Tab", "Tab", "ctrl+c"});
  close(*window);
  const std::string saved = "saved: " + start + "b/y\n";
  EXPECT_TRUE(manager.wait_for_output([&](const std::string& out) { return out == "ready\n" + saved; }, 10s))
      << "the clipboard manager said: " << manager.out();
}

// A PAC script that comes, but later than a fetch waits for it and later
// than the crawl lasts: the crawl goes direct and lists what a direct crawl
// lists; the window then ends at once with status 0, whether the script is
// still on its way (libproxy inside its download) or has come.
TEST_F(DesktopProxyProgramTest, ADecisionSlowerThanTheCrawlNeitherHoldsNorBreaksIt) {
  constexpr auto kLate = kDecisionWait + 3s;
  test::ScriptedServer late_pac;
  late_pac.add_fault("/proxy.pac",
                     {.kind = test::ServerReply::Kind::kRaw,
                      .bytes = test::ScriptedServer::response(
                          200, "function FindProxyForURL(url, host) {\n  return \"PROXY " + squid_.host() + ":" +
                                   std::to_string(squid_.port()) + "; DIRECT\";\n}\n"),
                      .delay = std::chrono::duration_cast<std::chrono::milliseconds>(kLate)});
  const std::string start = start_address(kSiteName);
  test::TempDir none;
  const std::string direct =
      crawl(DesktopSettings::gnome("GNOME none", none, "[system/proxy]\nmode='none'\n"), start, kTargets.size())
          .picture;
  ASSERT_FALSE(direct.empty());

  for (const bool wait_for_the_script : {false, true}) {
    SCOPED_TRACE(wait_for_the_script ? "closed once the script came" : "closed while the script is on its way");
    test::TempDir config;
    const std::size_t site_before = site_.request_count();
    const std::size_t logged_before = squid_.access_log().size();
    const std::size_t asked_before = late_pac.request_count();
    const Run run = crawl(
        DesktopSettings::gnome("GNOME PAC, late", config, gnome_pac_keys(late_pac.url("/proxy.pac"))), start,
        kTargets.size(), direct, [&](Clock::time_point clicked_at) {
          if (!wait_for_the_script) return;
          // The script leaves kLate after libproxy asked for it, which the
          // crawl's first fetch made it do at once.
          std::this_thread::sleep_until(clicked_at + kLate + 2s);
        });
    EXPECT_TRUE(run.picture == direct) << "the window shows another listing";
    EXPECT_EQ(sorted(targets_since(site_before)), kTargets);
    EXPECT_EQ(late_pac.request_count(), asked_before + 1);
    EXPECT_EQ(squid_.access_log().size(), logged_before);
    EXPECT_LT(run.closing, 2s);
    print_closing(wait_for_the_script ? "once the late script came" : "while the late script was on its way",
                  run.closing);
  }
}

}  // namespace
}  // namespace tovarin
