// The main window on the offscreen platform: its controls, its keyboard
// handling and its CrawlHost operations, crawls against a loopback site.

#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPaintEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "engine/encoding.h"
#include "engine/page_fetch.h"
#include "tests/support/generated_site.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "ui/window_crawl.h"
#include "ui/window_host.h"

namespace tovarin {
namespace {

using test::ScriptedServer;
using test::settle;
using test::show_and_activate;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

std::vector<std::string> entries(const QListWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  return out;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests act at exact pump points: every pump handles events.
    window_ = new MainWindow(engine_, std::chrono::milliseconds(0));
    c_ = test::controls_of(window_);
  }
  void TearDown() override {
    delete window_.data();
    settle();
  }

  // Sets the start address and clicks "Get"; the whole crawl runs inside.
  void crawl(const std::string& address, const char* depth = "2") {
    c_.编辑框1->setText(QString::fromStdString(address));
    c_.编辑框2->setText(u(depth));
    QTest::mouseClick(c_.按钮1, Qt::LeftButton);
  }

  PageFetcher fetcher_{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine_{fetcher_};
  QPointer<MainWindow> window_;
  test::WindowControls c_{};
};

// A small site with relative links, which are appended to the page's own
// address, so it works on whatever port the server got. Root -> /a, /b,
// /a again, /files/setup.exe; /a -> /a/deep.
void add_small_site(ScriptedServer& server) {
  server.add_page(
      "/", R"(<a href="/a">a</a> <a href="/b">b</a> <a href="/a">a again</a> <a href="/files/setup.exe">x</a>)");
  server.add_page("/a", R"(page a <a href="/deep">deeper</a>)");
  server.add_page("/a/deep", "the deep page");
  server.add_page("/b", "page b");
}

TEST_F(MainWindowTest, EveryControlHasItsNamePlaceSizeAndText) {
  struct Expected {
    const char* name;
    const char* kind;
    QRect geometry;
    const char* text;
  };
  const Expected table[] = {
      {"标签2", "QLabel", {24, 40, 56, 16}, "网址"},
      {"编辑框1", "QLineEdit", {80, 32, 264, 24}, ""},
      {"按钮1", "QPushButton", {368, 24, 64, 32}, "Get"},
      {"标签1", "QLabel", {24, 80, 56, 16}, "递归层数"},
      {"编辑框2", "QLineEdit", {80, 72, 64, 24}, "2"},
      {"列表框1", "tovarin::ResultList", {24, 112, 392, 176}, nullptr},
      {"标签3", "QLabel", {24, 304, 56, 16}, "有效："},
      {"标签5", "QLabel", {88, 304, 96, 16}, "0"},
      {"标签4", "QLabel", {224, 304, 56, 16}, "总共："},
      {"标签6", "QLabel", {288, 304, 96, 16}, "0"},
  };
  ASSERT_TRUE(show_and_activate(window_));
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    auto* control = window_->findChild<QWidget*>(u(e.name));
    ASSERT_NE(control, nullptr);
    EXPECT_STREQ(control->metaObject()->className(), e.kind);
    EXPECT_EQ(control->geometry(), e.geometry);
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(control->isEnabled());
    if (auto* label = qobject_cast<QLabel*>(control)) {
      EXPECT_EQ(label->text(), u(e.text));
      EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
      EXPECT_FALSE(label->wordWrap());
      EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
      EXPECT_EQ(label->frameShape(), QFrame::NoFrame);
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      EXPECT_EQ(edit->text(), u(e.text));
      EXPECT_TRUE(edit->hasFrame());
      EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
      EXPECT_FALSE(edit->isReadOnly());
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      EXPECT_EQ(button->text(), u(e.text));
      EXPECT_FALSE(button->isDefault());
      EXPECT_FALSE(button->autoDefault());
    }
  }
  // The members are the named controls.
  EXPECT_EQ(window_->findChild<QWidget*>(u("编辑框1")), c_.编辑框1);
  EXPECT_EQ(window_->findChild<QWidget*>(u("列表框1")), c_.列表框1);
  EXPECT_EQ(window_->findChildren<QLabel*>().size(), 6);
}

TEST_F(MainWindowTest, WindowIsFixedCentredAndOffersNoMaximise) {
  ASSERT_TRUE(show_and_activate(window_));
  settle();
  EXPECT_EQ(window_->windowTitle(), u("Tovarin"));
  EXPECT_FALSE(window_->windowIcon().isNull());
  const Qt::WindowFlags flags = window_->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize());

  // Frame and client together: whatever frame the platform reports.
  const QMargins frame = window_->windowHandle()->frameMargins();
  EXPECT_EQ(window_->size(),
            QSize(455 - frame.left() - frame.right(), 367 - frame.top() - frame.bottom()));
  const QRect outer = window_->frameGeometry();
  EXPECT_EQ(outer.size(), QSize(455, 367));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(outer.topLeft(), QPoint(screen.x() + (screen.width() - 455) / 2,
                                    screen.y() + (screen.height() - 367) / 2));
}

TEST_F(MainWindowTest, StartsEmptyWithFocusInTheAddressBoxAndDownloadTypesLoaded) {
  // The created event has run before the window is shown.
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(engine_.download_types().size(), 18u);
  ASSERT_TRUE(show_and_activate(window_));
  EXPECT_EQ(QApplication::focusWidget(), c_.编辑框1);
  EXPECT_EQ(c_.列表框1->count(), 0);
  EXPECT_EQ(c_.列表框1->selected_index(), -1);
  EXPECT_EQ(c_.标签5->text(), u("0"));
  EXPECT_EQ(c_.标签6->text(), u("0"));
}

TEST_F(MainWindowTest, TabCyclesAddressButtonDepthListAndShiftTabGoesBack) {
  ASSERT_TRUE(show_and_activate(window_));
  const std::vector<QWidget*> cycle = {c_.编辑框1, c_.按钮1, c_.编辑框2,
                                       c_.列表框1, c_.编辑框1};
  for (std::size_t i = 1; i < cycle.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), cycle[i]) << "after Tab " << i;
  }
  for (std::size_t i = cycle.size() - 1; i > 0; --i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), cycle[i - 1]) << "after Shift+Tab from " << i;
  }
}

TEST_F(MainWindowTest, FocusReturnsToTheLastFocusedControlOnActivation) {
  ASSERT_TRUE(show_and_activate(window_));
  c_.编辑框2->setFocus(Qt::TabFocusReason);
  QWidget other;
  other.setWindowTitle(u("other"));
  ASSERT_TRUE(show_and_activate(&other));
  ASSERT_FALSE(window_->isActiveWindow());
  ASSERT_TRUE(show_and_activate(window_));
  EXPECT_EQ(QApplication::focusWidget(), c_.编辑框2);
}

TEST_F(MainWindowTest, EscClosesTheWindowFromEveryControl) {
  const char* names[] = {"编辑框1", "按钮1", "编辑框2", "列表框1"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    PageFetcher fetcher{FetchOptions{.proxies = ProxyRules{}}};
    CrawlEngine engine(fetcher);
    QPointer<MainWindow> window = new MainWindow(engine);
    ASSERT_TRUE(show_and_activate(window));
    auto* control = window->findChild<QWidget*>(u(name));
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(window->is_closed());
    EXPECT_FALSE(window->isVisible());
    // Closing destroys the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }));
    delete window.data();
  }
}

// Return on a focused Get presses it (tests/ui/accessibility_test.cpp); the
// edit boxes have no default button to press.
TEST_F(MainWindowTest, EnterInTheEditBoxesNeverStartsACrawl) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  c_.编辑框1->setText(QString::fromStdString(server.url("/")));
  for (QWidget* control : {static_cast<QWidget*>(c_.编辑框1),
                           static_cast<QWidget*>(c_.编辑框2)}) {
    control->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  }
  settle();
  EXPECT_EQ(c_.标签6->text(), u("0"));
  EXPECT_EQ(c_.列表框1->count(), 0);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(MainWindowTest, CrawlListsTheSiteCountsAndSelectsTheNewestEntry) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  const std::string root = server.url("");  // "http://127.0.0.1:PORT"
  crawl(server.url("/"));
  EXPECT_EQ(entries(c_.列表框1),
            (std::vector<std::string>{root, root + "/a", root + "/a/deep", root + "/b",
                                      root + "/files/setup.exe"}));
  EXPECT_EQ(c_.标签5->text(), u("5"));
  // Six visits, the second link to /a included; the start counts one
  // more before the first visit.
  EXPECT_EQ(c_.标签6->text(), u("7"));
  EXPECT_EQ(c_.列表框1->selected_index(), 4);
  EXPECT_TRUE(c_.按钮1->isEnabled());
  EXPECT_FALSE(window_->is_crawling());
  // The download address was listed without being fetched.
  EXPECT_EQ(server.request_targets(), (std::vector<std::string>{"/", "/a", "/a/deep", "/b"}));

  // A second crawl with depth 0 starts from a cleared list and counters.
  crawl(server.url("/"), "0");
  EXPECT_EQ(entries(c_.列表框1), std::vector<std::string>{root});
  EXPECT_EQ(c_.标签5->text(), u("1"));
  EXPECT_EQ(c_.标签6->text(), u("6"));  // the four links are visited and end at depth 1
}

// What the box that says why nothing was listed showed; the box is closed
// with Enter as soon as it is seen.
struct NothingListedBox {
  bool shown = false;
  QString title, text, informative;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool button_enabled_meanwhile = false;
};

void answer_nothing_listed_box(NothingListedBox* seen, QPushButton* get) {
  // The watcher belongs to the window, so that one still waiting when its
  // test ends goes with it instead of answering a later test's box.
  auto* timer = new QTimer(get);
  QObject::connect(timer, &QTimer::timeout, timer, [=, tries = 0]() mutable {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      if (++tries >= 2000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    seen->shown = box->objectName() == QLatin1String(kNothingListedBoxName);
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->informative = box->informativeText();
    seen->icon = box->icon();
    seen->button_enabled_meanwhile = get->isEnabled();
    QTest::keyClick(box, Qt::Key_Return);
  });
  timer->start(5);
}

TEST_F(MainWindowTest, CrawlThatListsNothingSaysWhyInABox) {
  ScriptedServer server;
  server.add_page("/", R"(<a href="/a">a</a>)");
  server.add_fault("/empty", {.bytes = ScriptedServer::response(404, "")});
  const std::uint16_t closed_port = test::free_port("127.0.0.1");
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string address;
    const char* depth;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "2", "没有输入网址。"},
      {"ftp://example.test/", "2", "“ftp://example.test/”不是 http 网址。"},
      {server.url("/"), "-1", "递归层数 -1 小于 0。"},
      {refused, "2", "无法抓取 " + refused + "：连接被拒绝或无法到达服务器。"},
      {server.url("/empty"), "2", server.url("/empty") + " 的页面是空的（HTTP 状态 404）。"},
  };
  ASSERT_TRUE(show_and_activate(window_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    NothingListedBox seen;
    answer_nothing_listed_box(&seen, c_.按钮1);
    crawl(c.address, c.depth);
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.title, u("抓取失败"));
    EXPECT_EQ(seen.text, u("没有列出任何网址。"));
    EXPECT_EQ(seen.informative.toStdString(), c.reason);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    // Get is back before the box asks for attention; the counters are the
    // crawl's own.
    EXPECT_TRUE(seen.button_enabled_meanwhile);
    EXPECT_EQ(c_.列表框1->count(), 0);
    EXPECT_EQ(c_.标签5->text(), u("0"));
    EXPECT_EQ(c_.标签6->text(), u("2"));
    EXPECT_TRUE(c_.按钮1->isEnabled());
  }

  // A crawl that lists something asks nothing.
  NothingListedBox seen;
  answer_nothing_listed_box(&seen, c_.按钮1);
  crawl(server.url("/"), "0");
  EXPECT_EQ(c_.列表框1->count(), 1);
  settle();
  EXPECT_FALSE(seen.shown);
}

// What a probe saw at the first pump of a crawl.
struct DuringCrawl {
  bool ran = false;
  bool button_enabled = true;
  int clicks_started = 0;
  QWidget* after_tab = nullptr;
};

TEST_F(MainWindowTest, ButtonIsGreyAndIgnoresClicksAndSpaceDuringACrawl) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  DuringCrawl seen;
  int clicked_signals = 0;
  QObject::connect(c_.按钮1, &QPushButton::clicked, [&] { ++clicked_signals; });
  // Runs inside the crawl's first pump.
  QTimer::singleShot(0, window_, [&] {
    seen.ran = true;
    seen.button_enabled = c_.按钮1->isEnabled();
    QTest::mouseClick(c_.按钮1, Qt::LeftButton);
    c_.按钮1->setFocus(Qt::OtherFocusReason);  // refused while disabled
    QTest::keyClick(c_.按钮1, Qt::Key_Space, Qt::NoModifier);
    c_.编辑框1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen.after_tab = QApplication::focusWidget();
  });
  crawl(server.url("/"));
  ASSERT_TRUE(seen.ran);
  EXPECT_FALSE(seen.button_enabled);
  EXPECT_EQ(clicked_signals, 1);  // only the click that started the crawl
  EXPECT_EQ(seen.after_tab, c_.编辑框2);
  // One crawl only: each page was fetched once.
  EXPECT_EQ(server.request_targets(), (std::vector<std::string>{"/", "/a", "/a/deep", "/b"}));
  EXPECT_TRUE(c_.按钮1->isEnabled());
  // With the crawl over, Tab stops at the button again.
  c_.编辑框1->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), c_.按钮1);
}

TEST_F(MainWindowTest, FocusGoesBackToTheButtonAfterACrawlStartedFromIt) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  c_.编辑框1->setText(QString::fromStdString(server.url("/")));
  c_.按钮1->setFocus(Qt::TabFocusReason);
  QTest::keyClick(c_.按钮1, Qt::Key_Space, Qt::NoModifier);
  ASSERT_EQ(c_.列表框1->count(), 5);
  EXPECT_EQ(QApplication::focusWidget(), c_.按钮1);

  // Focus the user moves during the crawl stays where the user put it.
  QTimer::singleShot(0, window_, [&] { c_.编辑框1->setFocus(Qt::MouseFocusReason); });
  c_.按钮1->setFocus(Qt::TabFocusReason);
  QTest::keyClick(c_.按钮1, Qt::Key_Space, Qt::NoModifier);
  EXPECT_EQ(QApplication::focusWidget(), c_.编辑框1);
}

TEST_F(MainWindowTest, DepthTypedDuringACrawlIsReadOnlyByTheNextStart) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  QTimer::singleShot(0, window_, [&] { c_.编辑框2->setText(u("0")); });
  crawl(server.url("/"), "2");
  EXPECT_EQ(c_.列表框1->count(), 5);
  EXPECT_EQ(c_.编辑框2->text(), u("0"));
}

TEST_F(MainWindowTest, NewestEntryIsSelectedAndVisibleEvenAfterTheUserMovedAway) {
  ASSERT_TRUE(show_and_activate(window_));
  WindowHost host(window_);
  ResultList* list = c_.列表框1;
  for (int i = 0; i < 40; ++i) host.add_result("http://example.test/page" + std::to_string(i));
  // The selection follows the listings by the next pump, before any event
  // (a click, a double-click) can look at it.
  EXPECT_TRUE(host.pump_events());
  ASSERT_EQ(list->selected_index(), 39);
  // The user selects the first entry and scrolls to the top.
  list->setCurrentRow(0);
  list->verticalScrollBar()->setValue(0);
  ASSERT_EQ(list->selected_index(), 0);
  host.add_result("http://example.test/newest");
  EXPECT_TRUE(host.pump_events());
  EXPECT_EQ(list->selected_index(), 40);
  EXPECT_EQ(list->selectedItems().size(), 1);
  const QRect shown = list->visualItemRect(list->item(40));
  EXPECT_TRUE(list->viewport()->rect().contains(shown)) << shown.y();
  host.clear_results();
  EXPECT_EQ(list->count(), 0);
  EXPECT_EQ(list->selected_index(), -1);
}

TEST_F(MainWindowTest, ListRowsAreOnePixelTallerThanTheFontAndNeverScrollSideways) {
  ASSERT_TRUE(show_and_activate(window_));
  WindowHost host(window_);
  ResultList* list = c_.列表框1;
  host.add_result("http://example.test/" + std::string(400, 'x'));
  settle();
  const QRect row = list->visualItemRect(list->item(0));
  EXPECT_EQ(row.height(), QFontMetrics(list->font()).height() + 1);
  EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
  // The long entry is cut off at the right edge: nothing to scroll to.
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  EXPECT_GE(row.width(), list->viewport()->width() - 2);
  // The vertical bar appears only once the rows no longer fit.
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  const int fitting = list->viewport()->height() / row.height();
  for (int i = 1; i < fitting; ++i) host.add_result("http://example.test/" + std::to_string(i));
  settle();
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  for (int i = 0; i < 2; ++i) host.add_result("http://example.test/more" + std::to_string(i));
  settle();
  EXPECT_TRUE(list->verticalScrollBar()->isVisible());
  EXPECT_EQ(list->geometry(), QRect(24, 112, 392, 176));
}

TEST_F(MainWindowTest, HostReadsTheBoxesAsGbkAndListsGbkAsCharacters) {
  ASSERT_TRUE(show_and_activate(window_));
  WindowHost host(window_);
  c_.编辑框1->setText(u(" http://例子.test/路径 "));
  c_.编辑框2->setText(u("３"));
  EXPECT_EQ(host.read_start_address(), utf8_to_gbk(" http://例子.test/路径 "));
  EXPECT_EQ(host.read_depth_text(), utf8_to_gbk("３"));
  const Text gbk = utf8_to_gbk("http://例子.test/中文");
  host.add_result(gbk);
  EXPECT_EQ(c_.列表框1->item(0)->text(), u("http://例子.test/中文"));
  EXPECT_EQ(c_.列表框1->entry_text(0), gbk);
  host.show_valid_count(-12);
  host.show_total_count(2147483647);
  EXPECT_EQ(c_.标签5->text(), u("-12"));
  EXPECT_EQ(c_.标签6->text(), u("2147483647"));
  host.set_start_enabled(false);
  EXPECT_FALSE(c_.按钮1->isEnabled());
  host.set_start_enabled(true);
  EXPECT_TRUE(c_.按钮1->isEnabled());
  EXPECT_TRUE(host.pump_events());
}

TEST_F(MainWindowTest, ClosingDuringACrawlStopsItAndLeavesTheHostHarmless) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  bool closed_in_pump = false;
  // The close arrives at the crawl's first pump, before anything was fetched.
  QTimer::singleShot(0, window_, [&] {
    window_->close();
    closed_in_pump = true;
  });
  crawl(server.url("/"));
  ASSERT_TRUE(closed_in_pump);
  EXPECT_EQ(server.request_count(), 0u);
  ASSERT_FALSE(window_.isNull());  // kept until the click handler returned
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->is_crawling());
  // Then it is destroyed, and a host that outlived it stays harmless.
  WindowHost host(window_);
  EXPECT_FALSE(host.pump_events());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_.isNull(); }));
  host.clear_results();
  host.add_result("http://example.test/");
  host.show_valid_count(1);
  host.show_total_count(1);
  host.set_start_enabled(true);
  EXPECT_EQ(host.read_start_address(), "");
  EXPECT_EQ(host.read_depth_text(), "");
  EXPECT_FALSE(host.pump_events());
}

TEST_F(MainWindowTest, ClosingAfterSomeListingsStopsTheCrawlAtTheNextPump) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  // Close as soon as the first entry is listed.
  QObject::connect(c_.列表框1->model(), &QAbstractItemModel::rowsInserted, window_,
                   [&] { QTimer::singleShot(0, window_, [&] { window_->close(); }); });
  crawl(server.url("/"));
  ASSERT_FALSE(window_.isNull());
  EXPECT_TRUE(window_->is_closed());
  EXPECT_EQ(c_.列表框1->count(), 1);
  EXPECT_EQ(server.request_targets(), std::vector<std::string>{"/"});
}

TEST_F(MainWindowTest, ClickingGetParksTheFocusInTheListAndGivesItBack) {
  ScriptedServer server;
  add_small_site(server);
  ASSERT_TRUE(show_and_activate(window_));
  QWidget* focus_during = nullptr;
  // At the crawl's first pump the user types a digit wherever the focus is.
  QTimer::singleShot(0, window_, [&] {
    focus_during = QApplication::focusWidget();
    QTest::keyClicks(focus_during, QStringLiteral("5"));
  });
  c_.编辑框1->setText(QString::fromStdString(server.url("/")));
  QTest::mouseClick(c_.按钮1, Qt::LeftButton);  // the press gives the button the focus
  EXPECT_EQ(focus_during, c_.列表框1);
  EXPECT_EQ(c_.编辑框2->text(), u("2"));
  EXPECT_FALSE(c_.编辑框2->hasSelectedText());
  EXPECT_EQ(c_.列表框1->count(), 5);
  EXPECT_EQ(c_.列表框1->selected_index(), 4);
  EXPECT_EQ(QApplication::focusWidget(), c_.按钮1);
}

TEST_F(MainWindowTest, TheListShowsWhenItHasTheFocus) {
  ASSERT_TRUE(show_and_activate(window_));
  WindowHost host(window_);
  // Empty, then with a selected entry.
  for (int entries : {0, 3}) {
    SCOPED_TRACE(entries);
    for (int i = 0; i < entries; ++i) host.add_result("http://example.test/" + std::to_string(i));
    EXPECT_TRUE(host.pump_events());
    c_.编辑框1->setFocus(Qt::TabFocusReason);
    const QImage unfocused = c_.列表框1->grab().toImage();
    c_.列表框1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(c_.列表框1->hasFocus());
    EXPECT_NE(c_.列表框1->grab().toImage(), unfocused);
    c_.编辑框1->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(c_.列表框1->grab().toImage(), unfocused);
  }
}

// What the result list and the two counters looked like when each was last
// painted, as the window system got it. Filled in the window's thread, read
// from another thread while the window's thread is held in a fetch.
class PaintedPicture final : public QObject {
 public:
  struct State {
    int entries = -1;         // entries of the list at its last paint
    int selected = -1;        // its selected entry then
    int newest_painted = -1;  // the newest entry, once a paint covered its row
    QString valid, total;     // 标签5 and 标签6 at their last paints
    bool operator==(const State&) const = default;
  };

  explicit PaintedPicture(const test::WindowControls& c) : c_(c) {
    for (QWidget* w : {c.列表框1->viewport(), static_cast<QWidget*>(c.标签5), static_cast<QWidget*>(c.标签6)}) {
      w->installEventFilter(this);
    }
  }
  State last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ResultList* list = c_.列表框1;
    if (watched == list->viewport()) {
      state_.entries = list->count();
      state_.selected = list->selected_index();
      if (state_.entries > 0) {
        const QRect newest = list->visualItemRect(list->item(state_.entries - 1));
        if (list->viewport()->rect().contains(newest) &&
            static_cast<QPaintEvent*>(event)->region().intersects(newest)) {
          state_.newest_painted = state_.entries - 1;
        }
      }
    } else if (watched == c_.标签5) {
      state_.valid = c_.标签5->text();
    } else if (watched == c_.标签6) {
      state_.total = c_.标签6->text();
    }
    return false;
  }

 private:
  test::WindowControls c_;
  mutable std::mutex mutex_;
  State state_;
};

TEST(MainWindowSlowFetchTest, WhileAPageIsSlowTheScreenShowsEverythingListedAndTakesInput) {
  // The start page links a quick page, a page that takes two seconds to
  // arrive and another quick one. The slow page comes right after the quick
  // one, well within one pump interval.
  ScriptedServer server;
  server.add_page("/", R"(<a href="/quick">q</a> <a href="/slow">s</a> <a href="/after">a</a>)");
  server.add_page("/quick", "quick page");
  const std::string slow = ScriptedServer::response(200, "the slow page, at last");
  server.add_fault("/slow", {.kind = test::ServerReply::Kind::kDrip,
                             .bytes = slow,
                             .count = slow.size() - 1,
                             .interval = std::chrono::milliseconds(2000)});
  server.add_page("/after", "the page after the slow one");

  // Put together as the program does.
  WindowCrawl crawl(FetchOptions{.proxies = ProxyRules{}});
  MainWindow* window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(show_and_activate(window));
  PaintedPicture picture(c);

  // A key typed during the slow fetch: the list's length when it was handled.
  std::atomic<int> key_handled_at{-1};
  struct KeyWatch final : QObject {
    std::function<void()> seen;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::KeyPress) seen();
      return false;
    }
  } key_watch;
  key_watch.seen = [&] { key_handled_at = c.列表框1->count(); };
  c.编辑框2->installEventFilter(&key_watch);

  // Watches from another thread while the window's thread waits for /slow.
  const PaintedPicture::State expected{2, 1, 1, u("2"), u("4")};
  PaintedPicture::State seen;
  bool seen_while_waiting = false;
  // The key is made in the window's thread: made in another, it would make
  // Qt's keyboard device there, a child of the application in the wrong
  // thread.
  auto key = std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, u("7"));
  std::thread watcher([&] {
    if (!server.wait_for_requests(3, std::chrono::milliseconds(20000))) return;  // "/", "/quick", "/slow"
    // The slow page's last byte comes two seconds after its request; the
    // page after it may be fetched meanwhile, side by side.
    const auto slow_answers = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    QCoreApplication::postEvent(c.编辑框2, key.release());
    while (std::chrono::steady_clock::now() < slow_answers) {
      seen = picture.last();
      if (seen == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seen_while_waiting = std::chrono::steady_clock::now() < slow_answers && seen == expected;
  });
  c.编辑框1->setText(QString::fromStdString(server.url("/")));
  c.编辑框2->setText(u("1"));
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  watcher.join();

  EXPECT_TRUE(seen_while_waiting) << "painted: " << seen.entries << " entries, selected " << seen.selected
                                  << ", newest painted " << seen.newest_painted << ", "
                                  << seen.valid.toStdString() << " / " << seen.total.toStdString();
  // The key was handled while the slow page kept the crawl waiting.
  EXPECT_EQ(key_handled_at.load(), 2);
  EXPECT_EQ(c.列表框1->count(), 4);
  EXPECT_EQ(c.标签6->text(), u("5"));
  crawl.destroy_window();
  test::settle();
}

TEST(MainWindowPumpTest, PumpsWithinAFrameReturnAtOnceAndTheNextOneHandlesTheClose) {
  // Pages that take longer than the pump interval to arrive: the pump after
  // each of them handles events.
  ScriptedServer server;
  server.add_page("/", R"(<a href="/a">a</a> <a href="/b">b</a> <a href="/c">c</a>)");
  const auto slow = [](const std::string& body) {
    return test::ServerReply{test::ServerReply::Kind::kDrip, ScriptedServer::response(200, body), 8,
                             2 * MainWindow::kPumpInterval};
  };
  server.add_fault("/a", slow("page a"));
  server.add_fault("/b", slow("page bb"));
  server.add_fault("/c", slow("page ccc"));
  PageFetcher fetcher{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine(fetcher);
  QPointer<MainWindow> window = new MainWindow(engine);
  const test::WindowControls c = test::controls_of(window);
  ASSERT_EQ(window->pump_interval(), MainWindow::kPumpInterval);
  ASSERT_TRUE(show_and_activate(window));
  QObject::connect(c.列表框1->model(), &QAbstractItemModel::rowsInserted, window, [&] {
    if (c.列表框1->count() == 1) QTimer::singleShot(0, window, [&] { window->close(); });
  });
  c.编辑框1->setText(QString::fromStdString(server.url("/")));
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  ASSERT_FALSE(window.isNull());
  EXPECT_TRUE(window->is_closed());
  // The close was handled at the first pump that came a frame later: after
  // the start page or, at the latest, after the slow page that followed it.
  EXPECT_LE(c.列表框1->count(), 2);
  const auto requests = server.request_targets();
  EXPECT_TRUE(std::find(requests.begin(), requests.end(), "/b") == requests.end());
  delete window.data();
  settle();
}

TEST(MainWindowDeepChainTest, ChainOfTwentyThousandPagesCompletesInTheWindowsThread) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  // Each page links only to the next one: the crawl nests as deep as the
  // chain, inside the click handler of the window's own thread.
  test::TempDir root;
  const test::GeneratedSite site = test::write_chain_site(root.path(), test::kWindowChainHost, 20000);
  test::NginxServer nginx(root.path(), test::kWindowChainHost, {.access_log = false});
  PageFetcher fetcher{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine(fetcher);
  QPointer<MainWindow> window = new MainWindow(engine);
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(show_and_activate(window));
  c.编辑框1->setText(QString::fromStdString(test::site_start(test::kWindowChainHost)));
  c.编辑框2->setText(u("100000"));
  QTest::mouseClick(c.按钮1, Qt::LeftButton);
  ResultList* list = c.列表框1;
  ASSERT_EQ(list->count(), static_cast<int>(site.listed.size()));
  for (int i = 0; i < list->count(); ++i) ASSERT_EQ(list->entry_text(i), site.listed[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(list->selected_index(), list->count() - 1);
  EXPECT_EQ(c.标签5->text(), QString::number(list->count()));
  EXPECT_TRUE(c.按钮1->isEnabled());
  delete window.data();
  settle();
}

}  // namespace
}  // namespace tovarin
