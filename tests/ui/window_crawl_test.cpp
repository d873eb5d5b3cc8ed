// The window's crawl as the program puts it together (WindowCrawl), fetching
// side by side: the window lists, counts and selects exactly what a crawl one
// page at a time does, the server gets the very same requests, and the
// question box holds the crawl while it is open.

#include "ui/window_crawl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/support/faulty_web.h"
#include "tests/support/scripted_server.h"
#include "tests/ui/crawl_outcome.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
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

}  // namespace
}  // namespace tovarin
