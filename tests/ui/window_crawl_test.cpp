// The window's crawl as the program puts it together (WindowCrawl), fetching
// side by side: the window lists, counts and selects exactly what a crawl one
// page at a time does, the server gets the very same requests, and the
// question box holds the crawl while it is open. Closing the window while a
// fetch waits for the desktop's proxy decision ends the crawl at once; a
// crawl that throws ends its fetches, says why and leaves the window usable.

#include "ui/window_crawl.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/support/faulty_web.h"
#include "tests/support/hostile_mix.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scripted_server.h"
#include "tests/ui/crawl_outcome.h"
#include "tests/ui/recording_asker.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "ui/crawl_announcer.h"
#include "ui/desktop_proxy.h"
#include "ui/qt_text.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;

using Outcome = test::CrawlOutcome;
using test::in_the_window;
using test::one_page_at_a_time;
using test::options_for;
constexpr const char* kHost = test::kCrawlHost;

TEST(WindowCrawlTest, SideBySideTheWindowShowsAndRequestsWhatOnePageAtATimeDoes) {
  test::ScriptedServer server;
  WindowCrawl crawl(options_for(server));
  const test::WindowControls c = test::controls_of(crawl.open_window());
  ASSERT_TRUE(test::show_and_activate(crawl.window()));

  // Planning from the start of each crawl, and planning only from the first
  // page that keeps the crawl waiting, wherever it stands.
  for (const bool from_the_start : {true, false}) {
    const std::uint32_t seed = from_the_start ? 1 : 2;
    const auto bodies = test::serve_faulty_web(server, kHost, 40, seed);
    crawl.TEST_pages().TEST_plan_from_the_start(from_the_start);
    if (!from_the_start) {
      for (const char* slow : {"/p3", "/p17"}) {
        server.add_fault(slow, {.kind = test::ServerReply::Kind::kRaw,
                                .bytes = test::ScriptedServer::response(200, bodies.at(slow)),
                                .delay = 50ms});
      }
    }
    for (const char* depth : {"0", "1", "2", "3", "4", "5"}) {
      SCOPED_TRACE(std::string(from_the_start ? "planned from the start" : "planned once slow") + ", depth " +
                   depth);
      const Outcome expected = one_page_at_a_time(server, depth);
      const Outcome seen = in_the_window(server, c, depth);
      EXPECT_EQ(seen.listed, expected.listed);
      EXPECT_EQ(seen.valid, expected.valid);
      EXPECT_EQ(seen.total, expected.total);
      EXPECT_EQ(seen.selected, expected.selected);
      EXPECT_EQ(seen.requests, expected.requests);
      EXPECT_EQ(crawl.TEST_pages().TEST_unplanned_fetches(), 0u);
    }
  }
}

// A site of every fault a server can commit (tests/support/hostile_mix.h):
// the window lists and counts what a crawl one page at a time does.
TEST(WindowCrawlTest, TheHostileMixIsTheSameCrawlInTheWindow) {
  test::ScriptedServer site;
  test::ScriptedServer kept;
  test::serve_hostile_mix(site, kept, kHost, "kept.test", 300, 7);
  const FetchOptions options{.connect_to = {site.connect_to_rule(kHost), kept.connect_to_rule("kept.test")},
                             .proxies = ProxyRules{}};
  test::RecordingHost host(test::kCrawlStart, "12");
  PageFetcher fetcher(options);
  CrawlEngine engine(fetcher);
  engine.load_download_types();
  engine.start_crawl(host);
  ASSERT_GT(host.listed.size(), 50u);

  WindowCrawl crawl(options);
  const test::WindowControls c = test::controls_of(crawl.open_window());
  ASSERT_TRUE(test::show_and_activate(crawl.window()));
  const Outcome seen = in_the_window(site, c, "12");
  EXPECT_EQ(seen.listed, host.listed);
  EXPECT_EQ(seen.valid, std::to_string(engine.valid_count()));
  EXPECT_EQ(seen.total, std::to_string(engine.total_count()));
}

// The question box opened during a crawl that fetches side by side: the
// crawl lists nothing while it is open, even while transfers go on, and then
// goes on to the same result.
TEST(WindowCrawlTest, QuestionBoxPausesASideBySideCrawlWhichThenEndsTheSame) {
  test::ScriptedServer server;
  const auto bodies = test::serve_faulty_web(server, kHost, 40, 3);
  server.set_answer_delay(5ms);
  const Outcome expected = one_page_at_a_time(server, "3");

  WindowCrawl crawl(options_for(server));
  crawl.TEST_pages().TEST_plan_from_the_start();
  MainWindow* window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(test::show_and_activate(window));

  // At the third listing the user double-clicks the first entry; the box
  // stays open a while, then the user answers No (copy).
  int listed_when_shown = -1;
  int listed_when_answered = -1;
  bool asked = false;
  QObject::connect(c.列表框1->model(), &QAbstractItemModel::rowsInserted, window, [&] {
    if (asked || c.列表框1->count() < 3) return;
    asked = true;
    QTimer::singleShot(0, window, [&] {
      auto* poll = new QTimer(window);
      QObject::connect(poll, &QTimer::timeout, poll, [&, poll, tries = 0]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
          if (++tries >= 1000) poll->deleteLater();
          return;
        }
        poll->deleteLater();
        listed_when_shown = c.列表框1->count();
        QTest::qWait(300);  // the transfers keep fetching meanwhile
        listed_when_answered = c.列表框1->count();
        box->button(QMessageBox::No)->click();
      });
      poll->start(5);
      ResultList* list = c.列表框1;
      test::double_click(list->viewport(), list->visualItemRect(list->item(0)).center());
    });
  });
  const Outcome seen = in_the_window(server, c, "3");

  ASSERT_GE(listed_when_shown, 3);
  EXPECT_EQ(listed_when_answered, listed_when_shown);
  EXPECT_EQ(from_qt(QApplication::clipboard()->text()), expected.listed.front());
  EXPECT_EQ(seen.listed, expected.listed);
  EXPECT_EQ(seen.valid, expected.valid);
  EXPECT_EQ(seen.total, expected.total);
  EXPECT_EQ(seen.selected, expected.selected);
  EXPECT_EQ(seen.requests, expected.requests);
}

// Runs `act` once `ready` holds, from the event loop that is running then
// (the crawl's pumps, a message box's); polls every 5 ms, gives up after
// 20 s. The poller goes with `owner`.
void once(QObject* owner, std::function<bool()> ready, std::function<void()> act) {
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, timer,
                   [timer, ready = std::move(ready), act = std::move(act), tries = 0]() mutable {
                     if (!ready()) {
                       if (++tries >= 4000) timer->deleteLater();
                       return;
                     }
                     timer->stop();
                     timer->deleteLater();
                     act();
                   });
  timer->start(5);
}

// Presses Get with `address` and `depth` in the boxes; how long the crawl's
// click handler took.
std::chrono::steady_clock::duration click_get(const test::WindowControls& c, const std::string& address,
                                              const char* depth) {
  c.编辑框1->setText(QString::fromStdString(address));
  c.编辑框2->setText(QString::fromUtf8(depth));
  const auto start = std::chrono::steady_clock::now();
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  return std::chrono::steady_clock::now() - start;
}

// The desktop's settings do not answer (a PAC server that stays silent): Esc
// while the first fetch waits for them ends the crawl at once, long before
// the decision's wait would, and nothing is fetched.
TEST(WindowCrawlTest, ClosingTheWindowWhileAFetchWaitsForTheProxyDecisionEndsTheCrawlAtOnce) {
  test::ScriptedServer server;
  server.add_page("/", "root");
  const auto asker = std::make_shared<test::RecordingAsker>();
  asker->hold();
  ProxyDecider decider(test::RecordingAsker::asker(asker), kDecisionLifetime, std::chrono::seconds(30));
  FetchOptions options = options_for(server);
  options.proxy_decision = decider.decision();
  WindowCrawl crawl(options);
  QPointer<MainWindow> window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(test::show_and_activate(window));

  bool escaped = false;
  once(
      window, [&] { return !asker->asked().empty(); },
      [&] {
        escaped = true;
        QTest::keyClick(window, Qt::Key_Escape);
      });
  const auto took = click_get(c, test::kCrawlStart, "2");
  EXPECT_TRUE(escaped);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.request_count(), 0u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  asker->release();
}

// A server that reads each request and never answers, and counts the
// clients that hang up: a page whose fetch lasts until it is cut.
class SilentServer {
 public:
  SilentServer() : listener_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return listener_.port(); }
  std::size_t requests() const { return requests_; }
  std::size_t hung_up() const { return hung_up_; }

 private:
  void serve(int fd) {
    std::string request;
    bool counted = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!listener_.stopping() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      const int events = poll(&ready, 1, 50);
      if (events < 0) return;
      if (events == 0) continue;
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (counted && !listener_.stopping()) ++hung_up_;
        return;
      }
      request.append(buffer, static_cast<std::size_t>(got));
      if (!counted && request.find("\r\n\r\n") != std::string::npos) {
        counted = true;
        ++requests_;
      }
    }
  }

  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> hung_up_{0};
  test::LoopbackListener listener_;  // last: its threads use the members above
};

// Whatever a crawl throws (no memory, a failure of one of its parts, even
// what is no exception class at all), here from the window's listing in the
// middle of a side-by-side crawl: the fetch still under way is cut (the page
// source's crawl is ended), Get comes back, a message box says why in
// Chinese, nothing crosses Qt's event loop, and the window crawls again.
TEST(WindowCrawlTest, ACrawlThatThrowsEndsItsFetchesSaysWhyAndTheWindowGoesOn) {
  test::ScriptedServer server;
  SilentServer silent;
  // The root links to a page and to a silent one, fetched side by side; the
  // crawl throws when it lists the page, while the silent one is fetched.
  server.add_page("/", R"(<a href="http://site.test/a">a</a> <a href="http://silent.test/s">s</a> root)");
  server.add_page("/a", "page a");
  server.add_page("/plain", R"(<a href="http://site.test/a">a</a> a plain page)");
  WindowCrawl crawl(FetchOptions{
      .connect_to = {server.connect_to_rule("site.test"), "silent.test:80:127.0.0.1:" + std::to_string(silent.port())},
      .proxies = ProxyRules{}});
  crawl.TEST_pages().TEST_plan_from_the_start();
  MainWindow* window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(test::show_and_activate(window));

  const struct {
    const char* name;
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, "抓取中断：内存不足"},
      {"a part's failure", [] { throw std::runtime_error("列表坏了"); }, "抓取中断：列表坏了"},
      {"not an exception class", [] { throw 42; }, "抓取中断：未知错误"},
  };
  std::size_t cut = 0;
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    const std::size_t silent_before = silent.requests();
    window->TEST_on_pump([&](int entries) {
      if (entries < 2) return;
      // The silent page is being fetched.
      for (int i = 0; i < 2000 && silent.requests() == silent_before; ++i) std::this_thread::sleep_for(5ms);
      failure.fail();
    });
    QString title, text;
    bool get_back = false;
    bool fetch_cut = false;
    once(
        window,
        [] {
          const QWidget* modal = QApplication::activeModalWidget();
          return modal != nullptr && modal->objectName() == QString::fromUtf8(kCrawlFailedBoxName);
        },
        [&] {
          auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          title = box->windowTitle();
          text = box->text();
          get_back = c.按钮1->isEnabled();
          for (int i = 0; i < 1000 && silent.hung_up() == cut; ++i) std::this_thread::sleep_for(5ms);
          fetch_cut = silent.hung_up() > cut;
          box->button(QMessageBox::Ok)->click();
        });
    click_get(c, test::kCrawlStart, "1");
    EXPECT_EQ(silent.requests(), silent_before + 1);
    EXPECT_EQ(title, QString::fromUtf8("错误"));
    EXPECT_EQ(text, QString::fromUtf8(failure.text));
    EXPECT_TRUE(get_back);
    EXPECT_TRUE(fetch_cut) << "the silent page's fetch went on after the crawl broke off";
    cut = silent.hung_up();
    EXPECT_TRUE(c.按钮1->isEnabled());
    EXPECT_FALSE(window->is_crawling());
    EXPECT_EQ(c.列表框1->count(), 2);
    // Assistive technology is told that it broke off, with the figures the
    // counters show.
    EXPECT_EQ(window->accessibleDescription(),
              crawl_end_description(c.标签5->text().toInt(), c.标签6->text().toInt(), /*completed=*/false));
  }

  // The window crawls as before.
  window->TEST_on_pump({});
  click_get(c, "http://site.test/plain", "1");
  ASSERT_EQ(c.列表框1->count(), 2);
  EXPECT_EQ(c.列表框1->entry_text(0), Text("http://site.test/plain"));
  EXPECT_EQ(c.列表框1->entry_text(1), Text("http://site.test/a"));
  EXPECT_EQ(c.标签5->text(), QString::fromUtf8("2"));
  EXPECT_TRUE(c.按钮1->isEnabled());
  EXPECT_TRUE(window->accessibleDescription().startsWith(QString::fromUtf8("抓取完成：有效 2，")));
}

}  // namespace
}  // namespace tovarin
