// The window as assistive technology sees it, through Qt's accessibility
// interfaces on the offscreen platform: names, roles and relations; the
// counters' names following their numbers only at ticks; the focused row;
// long entries' descriptions; Return on Get. Qt raises no accessibility
// events without a platform bridge: the events, and the same tree read from
// outside, are tests/ui/atspi_test.cpp's, over the desktop's bus.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "ui/crawl_announcer.h"
#include "ui/main_window.h"
#include "ui/spoken_notice.h"
#include "ui/window_host.h"

namespace tovarin {
namespace {

using test::settle;
using test::show_and_activate;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = new MainWindow(engine_, std::chrono::milliseconds(0));
    c_ = test::controls_of(window_);
    ASSERT_TRUE(show_and_activate(window_));
  }
  void TearDown() override {
    delete window_.data();
    settle();
  }
  void list(int n, const std::string& prefix = "http://example.test/page/") {
    WindowHost host(window_);
    for (int i = 0; i < n; ++i) host.add_result(prefix + std::to_string(i));
  }

  PageFetcher fetcher_{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine_{fetcher_};
  QPointer<MainWindow> window_;
  test::WindowControls c_{};
};

TEST_F(AccessibilityTest, ControlsHaveRolesNamesAndTheirCaptionsAsLabels) {
  struct Expected {
    QWidget* control;
    QAccessible::Role role;
    const char* name;
    QLabel* labelled_by;
  };
  const Expected table[] = {
      {window_, QAccessible::Window, "Tovarin", nullptr},
      {c_.编辑框1, QAccessible::EditableText, "网址", c_.标签2},
      {c_.编辑框2, QAccessible::EditableText, "递归层数", c_.标签1},
      {c_.按钮1, QAccessible::Button, "Get", nullptr},
      {c_.列表框1, QAccessible::List, "抓取结果", nullptr},
      {c_.标签5, QAccessible::StaticText, "有效：0", c_.标签3},
      {c_.标签6, QAccessible::StaticText, "总共：0", c_.标签4},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(e.control);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), e.role);
    EXPECT_EQ(iface->text(QAccessible::Name), u(e.name));
    if (e.labelled_by != nullptr) {
      bool labelled = false;
      for (const auto& [other, relation] : iface->relations(QAccessible::Label)) {
        labelled = labelled || other->object() == e.labelled_by;
      }
      EXPECT_TRUE(labelled);
    }
  }
  // On the screen the counters still show the bare numbers.
  EXPECT_EQ(c_.标签5->text(), u("0"));
  EXPECT_EQ(c_.标签6->text(), u("0"));
}

TEST(CrawlAnnouncerTest, CounterNamesFollowTheNumbersOnlyAtATickOrAFlush) {
  QWidget window;
  ResultList results(&window);
  QLabel valid(u("0"), &window), total(u("0"), &window);
  SpokenNotice notice(&window);
  // An interval no test outlasts: nothing is told but what flush() tells.
  CrawlAnnouncer announcer(&window, &results, &notice, {&valid, u("有效：")}, {&total, u("总共：")},
                           std::chrono::hours(1));
  EXPECT_EQ(valid.accessibleName(), u("有效：0"));
  EXPECT_EQ(total.accessibleName(), u("总共：0"));
  for (int n = 1; n <= 500; ++n) {
    announcer.show_valid(n / 2);
    announcer.show_total(n);
  }
  settle();
  // The screen shows every number at once; the names wait.
  EXPECT_EQ(valid.text(), u("250"));
  EXPECT_EQ(total.text(), u("500"));
  EXPECT_EQ(valid.accessibleName(), u("有效：0"));
  announcer.flush();
  EXPECT_EQ(valid.accessibleName(), u("有效：250"));
  EXPECT_EQ(total.accessibleName(), u("总共：500"));

  // The start and the end of a crawl are spoken through the notice, which
  // appears for each; the end tells the figures first.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  announcer.crawl_started();
  EXPECT_EQ(window.accessibleDescription(), crawl_running_description());
  EXPECT_EQ(notice.accessibleName(), crawl_running_description());
  EXPECT_TRUE(notice.isVisible());
  announcer.show_total(501);
  announcer.crawl_ended();
  EXPECT_EQ(total.accessibleName(), u("总共：501"));
  EXPECT_EQ(window.accessibleDescription(), u("抓取完成：有效 250，总共 501"));
  EXPECT_EQ(notice.accessibleName(), u("抓取完成：有效 250，总共 501"));
  // An end that a message box tells is not spoken twice.
  announcer.crawl_started();
  announcer.crawl_ended(true, false);
  EXPECT_EQ(notice.accessibleName(), crawl_running_description());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&notice)->role(), QAccessible::Notification);

  // With a short interval the tick tells the figures by itself.
  CrawlAnnouncer quick(&window, &results, &notice, {&valid, u("有效：")}, {&total, u("总共：")},
                       std::chrono::milliseconds(1));
  quick.show_total(502);
  EXPECT_TRUE(QTest::qWaitFor([&] { return total.accessibleName() == u("总共：502"); }));
}

TEST_F(AccessibilityTest, NewestEntryIsSelectedWithoutAFocusEventUnlessTheListHasTheFocus) {
  c_.编辑框1->setFocus();
  settle();
  list(5);
  settle();
  EXPECT_EQ(c_.列表框1->selected_index(), 4);
  EXPECT_TRUE(c_.编辑框1->hasFocus());
  // No row is current, which is what reads as focused.
  EXPECT_EQ(c_.列表框1->currentRow(), -1);
  QAccessibleInterface* list_iface = QAccessible::queryAccessibleInterface(c_.列表框1);
  for (int i = 0; i < list_iface->childCount(); ++i) {
    EXPECT_FALSE(list_iface->child(i)->state().focused) << i;
  }

  // Given the focus, the list makes the selected row its current one, which
  // reads as focused; from then on the newest entry becomes current.
  c_.编辑框2->setFocus();
  QTest::keyClick(c_.编辑框2, Qt::Key_Tab);  // from the depth box on to the list
  settle();
  ASSERT_TRUE(c_.列表框1->hasFocus());
  EXPECT_EQ(c_.列表框1->currentRow(), 4);
  EXPECT_EQ(c_.列表框1->selected_index(), 4);
  EXPECT_TRUE(list_iface->child(4)->state().focused);
  list(1, "http://example.test/more/");
  settle();
  EXPECT_EQ(c_.列表框1->currentRow(), 5);
  EXPECT_TRUE(list_iface->child(5)->state().focused);
  // Keys still move the selection from there.
  QTest::keyClick(c_.列表框1, Qt::Key_Up);
  EXPECT_EQ(c_.列表框1->selected_index(), 4);

  // Quiet (as during a crawl), the list moves the selection alone even with
  // the focus, and makes the selected row current when the quiet ends.
  c_.列表框1->set_quiet(true);
  list(2, "http://example.test/quiet/");
  settle();
  EXPECT_EQ(c_.列表框1->selected_index(), 7);
  EXPECT_EQ(c_.列表框1->currentRow(), -1);
  c_.列表框1->set_quiet(false);
  EXPECT_EQ(c_.列表框1->currentRow(), 7);
  EXPECT_TRUE(list_iface->child(7)->state().focused);
}

TEST_F(AccessibilityTest, QuietListScrollsToTheNewestEntryAFewTimesASecondAndAtTheEnd) {
  // Every scroll changes the scroll bar's value, which the bus hears: a
  // crawl listing at every pump would tell one each time.
  c_.列表框1->set_quiet(true);
  int scrolls = 0;
  QObject::connect(c_.列表框1->verticalScrollBar(), &QScrollBar::valueChanged, [&] { ++scrolls; });
  for (int i = 0; i < 200; ++i) {
    WindowHost(window_).add_result("http://example.test/q/" + std::to_string(i));
    c_.列表框1->select_newest();
  }
  // The first listing scrolls (if it must); the rest came within the
  // interval.
  EXPECT_LE(scrolls, 1);
  EXPECT_EQ(c_.列表框1->selected_index(), 199);
  c_.列表框1->set_quiet(false);
  EXPECT_LE(scrolls, 2);
  const QRect newest = c_.列表框1->visualItemRect(c_.列表框1->item(199));
  EXPECT_TRUE(c_.列表框1->viewport()->rect().contains(newest)) << newest.y();
}

TEST_F(AccessibilityTest, OnlyAnEntryTooLongForTheListHasItsAddressAsTooltipAndDescription) {
  const std::string long_address = "http://example.test/" + std::string(300, 'x');
  WindowHost(window_).add_result("http://example.test/short");
  WindowHost(window_).add_result(long_address);
  settle();
  QListWidgetItem* short_entry = c_.列表框1->item(0);
  QListWidgetItem* long_entry = c_.列表框1->item(1);
  EXPECT_FALSE(short_entry->data(Qt::ToolTipRole).isValid());
  EXPECT_EQ(long_entry->data(Qt::ToolTipRole).toString().toStdString(), long_address);
  QAccessibleInterface* list_iface = QAccessible::queryAccessibleInterface(c_.列表框1);
  ASSERT_EQ(list_iface->childCount(), 2);
  EXPECT_EQ(list_iface->child(0)->text(QAccessible::Description), QString());
  EXPECT_EQ(list_iface->child(1)->text(QAccessible::Description).toStdString(), long_address);
  EXPECT_EQ(list_iface->child(1)->text(QAccessible::Name).toStdString(), long_address);
}

TEST_F(AccessibilityTest, ReturnOnGetStartsACrawlAndReturnInTheEditBoxesDoesNot) {
  test::ScriptedServer server;
  server.add_page("/", R"(<a href="/a">a</a>)");
  server.add_page("/a", "page a");
  c_.编辑框1->setText(QString::fromStdString(server.url("/")));
  c_.编辑框2->setText(u("1"));
  for (QLineEdit* edit : {c_.编辑框1, c_.编辑框2}) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
  }
  settle();
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(c_.列表框1->count(), 0);

  c_.按钮1->setFocus();
  QTest::keyClick(c_.按钮1, Qt::Key_Return);  // the whole crawl runs inside
  EXPECT_EQ(c_.列表框1->count(), 2);
  EXPECT_EQ(c_.标签5->text(), u("2"));
  // At its end the counters' names are the final figures, and the window
  // says that it has ended.
  EXPECT_EQ(c_.标签5->accessibleName(), u("有效：2"));
  EXPECT_EQ(c_.标签6->accessibleName(), u("总共：") + c_.标签6->text());
  EXPECT_EQ(window_->accessibleDescription(), crawl_end_description(2, c_.标签6->text().toInt()));
}

}  // namespace
}  // namespace tovarin
