// The result-list actions with the real question box, Qt's clipboard and the
// desktop's opener (a stand-in xdg-open first on PATH that records what it
// was given).

#include "ui/result_actions.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QToolTip>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/encoding.h"
#include "engine/page_fetch.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "ui/desktop_opener.h"
#include "ui/main_window.h"
#include "ui/spoken_notice.h"
#include "ui/window_host.h"

namespace tovarin {
namespace {

using test::settle;
using test::show_and_activate;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// What the question box looked like when it came up.
struct SeenBox {
  bool shown = false;
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  QString yes_text, no_text, cancel_text;
  bool has_parent = true;
  Qt::WindowModality modality = Qt::NonModal;
  QString description;
  int list_count = -1;  // entries of the watched list while it was open
};

// Waits (bounded) for the question box to come up, records it, then closes
// it with `answer`.
void answer_box(SeenBox* seen, std::function<void(QMessageBox*)> answer,
                const QListWidget* watched = nullptr) {
  // The timer owns the polling function and goes with it.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, timer, [=, tries = 0]() mutable {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      if (++tries >= 1000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    seen->shown = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    seen->buttons = box->standardButtons();
    seen->default_button = box->standardButton(box->defaultButton());
    seen->yes_text = box->button(QMessageBox::Yes)->text();
    seen->no_text = box->button(QMessageBox::No)->text();
    seen->cancel_text = box->button(QMessageBox::Cancel)->text();
    seen->has_parent = box->parentWidget() != nullptr;
    seen->modality = box->windowModality();
    seen->description = box->accessibleDescription();
    if (watched != nullptr) seen->list_count = watched->count();
    answer(box);
  });
  timer->start(5);
}

std::function<void(QMessageBox*)> click_button(QMessageBox::StandardButton which) {
  return [which](QMessageBox* box) { box->button(which)->click(); };
}
void press_esc(QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape, Qt::NoModifier); }
void close_box(QMessageBox* box) { box->close(); }

TEST(QuestionBox, ShowsTheQuestionAndReportsHowItWasClosed) {
  struct Case {
    const char* how;
    std::function<void(QMessageBox*)> answer;
    BoxAnswer expected;
  };
  const Case cases[] = {
      {"Yes", click_button(QMessageBox::Yes), BoxAnswer::yes},
      {"No", click_button(QMessageBox::No), BoxAnswer::no},
      {"Cancel", click_button(QMessageBox::Cancel), BoxAnswer::cancel},
      {"Esc", press_esc, BoxAnswer::cancel},
      {"close box", close_box, BoxAnswer::cancel},
      {"Enter on the default button", [](QMessageBox* box) {
         QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return, Qt::NoModifier);
       }, BoxAnswer::yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SeenBox seen;
    answer_box(&seen, c.answer);
    EXPECT_EQ(ask_open_or_copy(), c.expected);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.title, u("信息："));
    EXPECT_EQ(seen.text, u("是：打开网址，否：复制网址"));
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(seen.default_button, QMessageBox::Yes);
    // Qt's own button texts in Chinese, as the question (a mnemonic letter
    // may follow: "是(&Y)").
    EXPECT_TRUE(seen.yes_text.startsWith(u("是"))) << seen.yes_text.toStdString();
    EXPECT_TRUE(seen.no_text.startsWith(u("否"))) << seen.no_text.toStdString();
    EXPECT_TRUE(seen.cancel_text.startsWith(u("取消"))) << seen.cancel_text.toStdString();
    EXPECT_FALSE(seen.has_parent);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
  }
  EXPECT_EQ(static_cast<int>(BoxAnswer::yes), 5);
  EXPECT_EQ(static_cast<int>(BoxAnswer::no), 6);
  EXPECT_EQ(static_cast<int>(BoxAnswer::cancel), 1);
}

// A window whose list holds `listed`, and a stand-in opener.
class ResultActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One opener for the whole suite: Qt remembers where it found xdg-open.
    opener_dir_ = new test::TempDir;
    const std::filesystem::path script = opener_dir_->write(
        "xdg-open",
        "#!/bin/sh\n"
        "# Fails as xdg-open does on a desktop with no browser, when asked to.\n"
        "if [ -n \"$TOVARIN_TEST_OPEN_FAILS\" ]; then echo 'xdg-open: no method available' >&2; exit 3; fi\n"
        "log=\"$TOVARIN_TEST_OPEN_LOG\"\n"
        "# One record per run, appended in one write: the count, then each argument.\n"
        "record=$(printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done)\n"
        "printf '%s\\n' \"$record\" >> \"$log\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    saved_path_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(opener_dir_->path().string()) + ":" + saved_path_);
  }
  static void TearDownTestSuite() {
    qputenv("PATH", saved_path_);
    delete opener_dir_;
    opener_dir_ = nullptr;
  }

  void SetUp() override {
    log_ = logs_.path() / "opened.txt";
    qputenv("TOVARIN_TEST_OPEN_LOG", QByteArray::fromStdString(log_.string()));
    // The double-click during a crawl comes at an exact pump point.
    window_ = new MainWindow(engine_, std::chrono::milliseconds(0));
    c_ = test::controls_of(window_);
    ASSERT_TRUE(show_and_activate(window_));
  }
  void TearDown() override {
    delete window_.data();
    settle();
  }

  void list(const std::vector<std::string>& utf8_addresses) {
    WindowHost host(window_);
    for (const auto& a : utf8_addresses) host.add_result(utf8_to_gbk(a));
  }

  // Double-clicks entry `row` of the list (or its empty area when row < 0).
  void double_click_row(int row) {
    ResultList* l = c_.列表框1;
    const QPoint at = row >= 0 ? l->visualItemRect(l->item(row)).center()
                               : QPoint(10, l->viewport()->height() - 5);
    test::double_click(l->viewport(), at);
  }

  // What the opener was given, one argument per entry, over all its runs
  // since the log was removed; empty when it has not run within a few
  // seconds.
  std::vector<std::string> opened() {
    std::vector<std::string> args;
    if (!QTest::qWaitFor([&] { return std::filesystem::exists(log_); })) return args;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() == '[') args.push_back(line.substr(1, line.size() - 2));
    }
    return args;
  }

  static test::TempDir* opener_dir_;
  static QByteArray saved_path_;
  test::TempDir logs_;
  std::filesystem::path log_;
  PageFetcher fetcher_{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine_{fetcher_};
  QPointer<MainWindow> window_;
  test::WindowControls c_{};
};

test::TempDir* ResultActionsTest::opener_dir_ = nullptr;
QByteArray ResultActionsTest::saved_path_;

TEST_F(ResultActionsTest, YesHandsTheShellExactlyTheEntryText) {
  const char* addresses[] = {
      "http://127.0.0.1:8080/path?q=1&r=2",
      "http://例子.test/中文/页面",
      "http://example.test/a b",
      "http://example.test/file.zip",
      "HTTPS://Example.TEST/Upper/Case",
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    std::filesystem::remove(log_);
    c_.列表框1->clear();
    list({"http://example.test/first", address, "http://example.test/last"});
    c_.标签5->setText(u("3"));
    SeenBox seen;
    answer_box(&seen, click_button(QMessageBox::Yes));
    double_click_row(1);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(opened(), std::vector<std::string>{address});
    // Nothing else changed.
    EXPECT_EQ(c_.列表框1->count(), 3);
    EXPECT_EQ(c_.列表框1->selected_index(), 1);
    EXPECT_EQ(c_.标签5->text(), u("3"));
  }
}

TEST_F(ResultActionsTest, YesOnABareFileNameOpensNothingAndNoStillCopiesIt) {
  // Download entries listed without a fetch may be bare names.
  list({"http.exe", "httpd_setup.bat", "http://example.test/last"});
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    SeenBox seen;
    answer_box(&seen, click_button(QMessageBox::Yes));
    double_click_row(row);
    ASSERT_TRUE(seen.shown);
    SeenBox seen_no;
    answer_box(&seen_no, click_button(QMessageBox::No));
    double_click_row(row);
    ASSERT_TRUE(seen_no.shown);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c_.列表框1->item(row)->text());
  }
  // The web address opened last is the only thing the opener ever got.
  SeenBox seen;
  answer_box(&seen, click_button(QMessageBox::Yes));
  double_click_row(2);
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(opened(), std::vector<std::string>{"http://example.test/last"});
}

TEST_F(ResultActionsTest, NoPutsTheEntryOnTheClipboardAsPlainTextOnly) {
  list({"http://example.test/one", "http://例子.test/二"});
  SeenBox seen;
  answer_box(&seen, click_button(QMessageBox::No));
  double_click_row(1);
  ASSERT_TRUE(seen.shown);
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), u("http://例子.test/二"));
  EXPECT_EQ(data->formats(), QStringList{QStringLiteral("text/plain")});
  EXPECT_FALSE(std::filesystem::exists(log_));
  // The copy is confirmed: for a moment beside the list, and to a screen
  // reader through the window's notice.
  EXPECT_EQ(QToolTip::text(), copied_one_text());
  const SpokenNotice* notice = SpokenNotice::of(c_.列表框1);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->accessibleName(), copied_one_text());
  EXPECT_TRUE(notice->isVisible());
}

// A box other than the question: its name and text once it is up; closed
// at once.
struct SeenMessage {
  QString name, text;
};
// The watcher belongs to `owner` (the test's window), so that one still
// waiting when its test ends goes with it instead of closing a later test's
// box.
void close_next_box(SeenMessage* seen, QObject* owner) {
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, timer, [=, tries = 0]() mutable {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      if (++tries >= 2000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    seen->name = box->objectName();
    seen->text = box->text();
    box->close();
  });
  timer->start(5);
}

TEST_F(ResultActionsTest, AnAddressTheDesktopCannotOpenIsToldInABox) {
  const char* address = "http://例子.test/打不开";
  list({address});
  qputenv("TOVARIN_TEST_OPEN_FAILS", "1");
  SeenBox question;
  answer_box(&question, click_button(QMessageBox::Yes));
  SeenMessage failure;
  double_click_row(0);
  ASSERT_TRUE(question.shown);
  // The question names the address it asks about for a screen reader.
  EXPECT_EQ(question.description, u(address));
  close_next_box(&failure, c_.列表框1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !failure.name.isEmpty(); }, 10000));
  qunsetenv("TOVARIN_TEST_OPEN_FAILS");
  EXPECT_EQ(failure.name, QLatin1String(kOpenFailedBoxName));
  EXPECT_EQ(failure.text, open_failed_text(u(address)));
  EXPECT_TRUE(failure.text.contains(u(address)));

  // An opener that does its work says nothing.
  SeenBox again;
  answer_box(&again, click_button(QMessageBox::Yes));
  SeenMessage none;
  double_click_row(0);
  ASSERT_TRUE(again.shown);
  EXPECT_EQ(opened(), std::vector<std::string>{address});
  close_next_box(&none, c_.列表框1);
  QTest::qWait(300);
  EXPECT_TRUE(none.name.isEmpty()) << none.name.toStdString();
}

TEST_F(ResultActionsTest, CancelEscAndTheCloseBoxDoNothing) {
  list({"http://example.test/one"});
  const std::function<void(QMessageBox*)> answers[] = {click_button(QMessageBox::Cancel),
                                                       press_esc, close_box};
  for (const auto& answer : answers) {
    QGuiApplication::clipboard()->setText(u("kept"));
    SeenBox seen;
    answer_box(&seen, answer);
    double_click_row(0);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u("kept"));
  }
  settle();
  EXPECT_FALSE(std::filesystem::exists(log_));
}

// Return (or Enter) on a selected entry asks what a double-click asks, and
// acts on the same entry; with none selected it asks nothing.
TEST_F(ResultActionsTest, ReturnOnASelectedEntryAsksAsADoubleClickDoes) {
  list({"http://example.test/one", "http://例子.test/二"});
  c_.列表框1->setFocus();
  c_.列表框1->setCurrentRow(0);
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* copied;  // the entry selected, which No copies
  };
  const Case cases[] = {{Qt::Key_Return, Qt::NoModifier, "http://example.test/one"},
                        {Qt::Key_Enter, Qt::KeypadModifier, "http://例子.test/二"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copied);
    SeenBox seen;
    answer_box(&seen, click_button(QMessageBox::No));
    QTest::keyClick(c_.列表框1, c.key, c.modifiers);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, u("是：打开网址，否：复制网址"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u(c.copied));
    QTest::keyClick(c_.列表框1, Qt::Key_Down);  // on to the next entry
  }

  // Nothing selected: Return is the list view's, and no box comes.
  c_.列表框1->clearSelection();
  ASSERT_EQ(c_.列表框1->selected_index(), -1);
  bool asked = false;
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      asked = true;
      box->reject();
    }
  });
  QTest::keyClick(c_.列表框1, Qt::Key_Return);
  settle();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(ResultActionsTest, WithNothingSelectedTheBoxStillAsksAndActsOnTheEmptyText) {
  // An empty list: No leaves an empty text on the clipboard.
  QGuiApplication::clipboard()->setText(u("before"));
  SeenBox seen;
  answer_box(&seen, click_button(QMessageBox::No));
  double_click_row(-1);
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
  EXPECT_EQ(c_.列表框1->selected_index(), -1);

  // Yes opens nothing: an empty text is no web address. An address opened
  // afterwards is the only thing the opener ever got.
  SeenBox seen_yes;
  answer_box(&seen_yes, click_button(QMessageBox::Yes));
  result_double_clicked(*c_.列表框1);
  ASSERT_TRUE(seen_yes.shown);
  open_with_shell("http://example.test/afterwards");
  EXPECT_EQ(opened(), std::vector<std::string>{"http://example.test/afterwards"});
}

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsAddressesAreOpened) {
  struct Case {
    const char* address;
    bool web;
  };
  const Case cases[] = {
      {"http://example.test/", true},
      {"https://example.test/a?b=c", true},
      {"HTTP://EXAMPLE.TEST/A", true},
      {"hTTpS://example.test", true},
      {"http://127.0.0.1:8080", true},
      {"http://例子.test/中文", true},
      {"", false},
      {"http.exe", false},
      {"httpd_setup.bat", false},
      {"http:example.test", false},
      {"http:/example.test", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"https://", false},
      {"ftp://example.test/", false},
      {"file:///etc/passwd", false},
      {"httpx://example.test", false},
      {" http://example.test", false},
      {"/usr/bin/xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_web_address(utf8_to_gbk(c.address)), c.web);
  }
}

TEST_F(ResultActionsTest, ClipboardRoundTripKeepsAGbkAddress) {
  const Text gbk = utf8_to_gbk("http://例子.test/搜索?词=中文");
  EXPECT_TRUE(set_clipboard_text(gbk));
  EXPECT_EQ(utf8_to_gbk(QGuiApplication::clipboard()->text().toStdString()), gbk);
}

TEST_F(ResultActionsTest, DoubleClickDuringACrawlPausesItUntilAnswered) {
  test::ScriptedServer server;
  server.add_page("/", R"(<a href="/a">a</a> <a href="/b">b</a>)");
  server.add_page("/a", "page a");
  server.add_page("/b", "page bb");
  const std::string root = server.url("");
  SeenBox seen;
  bool asked = false;
  // At the first listing, the user double-clicks that entry and answers No.
  QObject::connect(c_.列表框1->model(), &QAbstractItemModel::rowsInserted, window_, [&] {
    if (asked) return;
    asked = true;
    QTimer::singleShot(0, window_, [&] {
      answer_box(&seen, click_button(QMessageBox::No), c_.列表框1);
      double_click_row(0);
    });
  });
  c_.编辑框1->setText(QString::fromStdString(server.url("/")));
  QTest::mouseClick(c_.按钮1, Qt::LeftButton);
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.list_count, 1);  // the crawl stood still while the box was open
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(root));
  ASSERT_EQ(c_.列表框1->count(), 3);
  EXPECT_EQ(c_.列表框1->selected_index(), 2);  // back on the newest entry
  EXPECT_EQ(c_.标签5->text(), u("3"));
}

}  // namespace
}  // namespace tovarin
