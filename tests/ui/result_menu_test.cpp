// The result list's context menu and copy keys on a real X desktop (Xvfb,
// Qt's xcb platform, input through xdotool as a user's): the menu's items and
// their enabled state however it is opened; what reaches the X clipboard; a
// saved list against tovarin-crawl's listing of the same site, byte for byte;
// a save that fails; and the menu during a crawl that fetches side by side.

#include "ui/result_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/encoding.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/faulty_web.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/crawl_outcome.h"
#include "tests/ui/desktop.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "tests/ui/write_faults.h"
#include "ui/main_window.h"
#include "ui/result_actions.h"
#include "ui/window_crawl.h"
#include "ui/window_host.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// What the menu looked like when it came up.
struct SeenMenu {
  bool shown = false;
  // One line per item: object name, text before any tab, on or off.
  std::vector<std::string> items;
  QPoint at;
  int listed = -1;  // entries of the list while it was open
  std::string active;  // the object name of the current item once it was up
};

SeenMenu seen_menu(QMenu* menu, const ResultList* list) {
  SeenMenu seen{true, {}, menu->pos(), list->count(), {}};
  for (const QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    seen.items.push_back(action->objectName().toStdString() + " " +
                         action->text().toStdString() + " " +
                         (action->isEnabled() ? "on" : "off"));
  }
  return seen;
}

// Chooses the item named `name`, as Enter on a highlighted item does.
void choose(QMenu* menu, const char* name) {
  menu->setActiveAction(menu->findChild<QAction*>(QString::fromLatin1(name)));
  QTest::keyClick(menu, Qt::Key_Return);
}

// `path` typed into the dialog's file name box, then Enter.
void save_as(QFileDialog* dialog, const fs::path& path) {
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(path.string()));
  QTest::keyClick(name, Qt::Key_Return);
}

// Handles what the input sent so far brings, until `done` holds; bounded.
bool wait_until(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

// The X pointer's right-click at `at` in the list's viewport.
bool right_click(const MainWindow* window, const ResultList* list, QPoint at) {
  const QPoint p = list->viewport()->mapTo(window, at);
  return test::xdotool({"mousemove", "--window", test::x_window_of(window), std::to_string(p.x()),
                        std::to_string(p.y()), "click", "3"});
}

QPoint row_centre(const ResultList* list, int row) { return list->visualItemRect(list->item(row)).center(); }

// A window (every pump handles events) with a crawl engine that fetches one
// page at a time, shown and active on the X display.
class ResultMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::desktop_unavailable().empty()) GTEST_SKIP() << test::desktop_unavailable();
    window_ = crawl_.open_window();
    c_ = test::controls_of(window_);
    ASSERT_TRUE(test::show_and_activate(window_));
  }
  void TearDown() override {
    crawl_.destroy_window();
    test::settle();
  }

  void list(const std::vector<Text>& entries) {
    WindowHost host(window_);
    for (const Text& entry : entries) host.add_result(entry);
  }

  // Right-clicks entry `row` (or, for -1, the list's empty part below its
  // entries) and hands the menu to `act`; true once the menu's handler has
  // returned.
  bool menu_at_row(int row, const std::function<void(QMenu*)>& act) {
    bool acted = false;
    test::when_shown<QMenu>(window_, kResultMenuName, [&](QMenu* menu) {
      acted = true;
      act(menu);
    });
    ResultList* l = c_.列表框1;
    const QPoint at = row >= 0 ? row_centre(l, row) : QPoint(10, l->viewport()->height() - 5);
    return right_click(window_, l, at) && wait_until([&] { return acted; });
  }

  // The window as the program puts it together; it fetches with no proxy.
  WindowCrawl crawl_{FetchOptions{.proxies = ProxyRules{}}};
  QPointer<MainWindow> window_;
  test::WindowControls c_{};
};

TEST_F(ResultMenuTest, OpensFromMouseAndKeysWithItemsEnabledAsTheListAllows) {
  enum class Open { right_click, menu_key, shift_f10 };
  struct Case {
    const char* what;
    int entries;
    int selected;  // before the menu is asked for
    Open open;
    int row;  // right-click: the entry clicked, -1 below the entries
    std::vector<std::string> items;
    int selected_after;
    // The current item: from the keyboard the first one enabled, which a
    // screen reader names as the menu opens; none for the pointer.
    std::string active;
  };
  // The report is there whatever the list holds.
  const std::vector<std::string> none_on = {"copy 复制 off", "copy_all 复制全部 off", "save_list 保存列表… off",
                                            "show_report 查看报告… on"};
  const std::vector<std::string> all_on = {"copy 复制 on", "copy_all 复制全部 on", "save_list 保存列表… on",
                                           "show_report 查看报告… on"};
  const std::vector<std::string> no_copy = {"copy 复制 off", "copy_all 复制全部 on", "save_list 保存列表… on",
                                            "show_report 查看报告… on"};
  const Case cases[] = {
      {"an empty list, right-clicked", 0, -1, Open::right_click, -1, none_on, -1, ""},
      {"entries, none selected, the menu key", 3, -1, Open::menu_key, 0, no_copy, -1, "copy_all"},
      {"entries, none selected, right-clicked below them", 3, -1, Open::right_click, -1, no_copy, -1, ""},
      {"an entry selected, Shift+F10", 3, 1, Open::shift_f10, 0, all_on, 1, "copy"},
      {"another entry right-clicked", 3, 0, Open::right_click, 2, all_on, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c_.列表框1->clear_entries();
    for (int i = 0; i < c.entries; ++i) list({"http://example.test/" + std::to_string(i)});
    c_.列表框1->setCurrentRow(c.selected);
    if (c.selected < 0) c_.列表框1->clearSelection();
    c_.列表框1->setFocus(Qt::OtherFocusReason);
    set_clipboard_plain_text(u("kept"));

    SeenMenu seen;
    test::when_shown<QMenu>(window_, kResultMenuName, [&](QMenu* menu) {
      seen = seen_menu(menu, c_.列表框1);
      // The current item is set once the menu is up.
      QTest::qWait(50);
      if (menu->activeAction() != nullptr) seen.active = menu->activeAction()->objectName().toStdString();
      // Esc closes the menu only, not the window.
      test::xdotool({"key", "Escape"});
    });
    QPoint expected_at;
    ResultList* l = c_.列表框1;
    switch (c.open) {
      case Open::right_click: {
        const QPoint at = c.row >= 0 ? row_centre(l, c.row) : QPoint(10, l->viewport()->height() - 5);
        expected_at = l->viewport()->mapToGlobal(at);
        ASSERT_TRUE(right_click(window_, l, at));
        break;
      }
      case Open::menu_key:
      case Open::shift_f10:
        // Below the selected entry, or at the top of the list without one.
        expected_at = l->viewport()->mapToGlobal(
            c.selected >= 0 ? l->visualItemRect(l->item(c.selected)).bottomLeft() : QPoint(0, 0));
        ASSERT_TRUE(test::xdotool({"key", c.open == Open::menu_key ? "Menu" : "shift+F10"}));
        break;
    }
    ASSERT_TRUE(wait_until([&] { return seen.shown && QApplication::activePopupWidget() == nullptr; }));
    EXPECT_EQ(seen.items, c.items);
    EXPECT_EQ(seen.active, c.active);
    EXPECT_EQ(seen.at, expected_at);
    EXPECT_EQ(c_.列表框1->selected_index(), c.selected_after);
    EXPECT_EQ(c_.列表框1->count(), c.entries);
    EXPECT_FALSE(window_->is_closed());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
  }
}

TEST_F(ResultMenuTest, CopiesAndCtrlCPutTheQuestionBoxTextsOnTheXClipboard) {
  const std::vector<Text> entries = {
      "http://127.0.0.1:8080/a?b=1&c=2",
      utf8_to_gbk("http://例子.test/中文/页面"),
      "http://broken.test/\x81",       // a first byte with nothing after it
      "http://broken.test/\xff\x80z",  // bytes that begin no GBK character
      "http.exe",
  };
  list(entries);
  // What the question box's "No" puts on the clipboard for each entry, as
  // another X client reads it.
  std::vector<std::string> copied;
  for (const Text& entry : entries) {
    ASSERT_TRUE(set_clipboard_text(entry));
    const test::ClipboardRead read = test::read_x_clipboard();
    ASSERT_TRUE(read.ok);
    copied.push_back(read.utf8);
  }
  EXPECT_EQ(copied[1], "http://例子.test/中文/页面");
  EXPECT_EQ(copied[2], "http://broken.test/\xEF\xBF\xBD");
  std::string all;
  for (const std::string& text : copied) all += text + "\n";

  // 复制 on a right-clicked entry, then 复制全部.
  struct Case {
    int row;
    const char* item;
    std::string expected;
  };
  const Case cases[] = {{3, kCopyActionName, copied[3]}, {1, kCopyAllActionName, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(menu_at_row(c.row, [&](QMenu* menu) { choose(menu, c.item); }));
    const test::ClipboardRead read = test::read_x_clipboard();
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.utf8, c.expected);
  }

  // Ctrl+C while the menu is open is 复制's shortcut: it chooses the item.
  set_clipboard_plain_text(u("marker"));
  ASSERT_TRUE(menu_at_row(2, [](QMenu* menu) {
    QTimer::singleShot(10000, menu, &QMenu::close);  // should the keys choose nothing
    test::xdotool({"key", "ctrl+c"});
  }));
  {
    const test::ClipboardRead read = test::read_x_clipboard();
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.utf8, copied[2]);
  }

  // Ctrl+C in the list copies the selected entry.
  ResultList* l = c_.列表框1;
  l->setFocus(Qt::OtherFocusReason);
  l->setCurrentRow(1);
  set_clipboard_plain_text(u("marker"));
  ASSERT_TRUE(test::xdotool({"key", "ctrl+c"}));
  ASSERT_TRUE(wait_until([] { return QGuiApplication::clipboard()->text() != u("marker"); }));
  const test::ClipboardRead read = test::read_x_clipboard();
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.utf8, copied[1]);

  // With nothing selected (an entry still current, whose text the list view
  // itself would copy) Ctrl+C copies nothing. End, pressed after it, shows
  // when it has been handled.
  set_clipboard_plain_text(u("marker"));
  l->clearSelection();
  ASSERT_TRUE(test::xdotool({"key", "ctrl+c", "End"}));
  ASSERT_TRUE(wait_until([&] { return l->selected_index() == 4; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "marker");
  EXPECT_EQ(l->count(), 5);
}

TEST_F(ResultMenuTest, WindowClosedWhileTheMenuIsOpenGoesOnlyOnceTheMenuIsDone) {
  // The menu is the list's child: destroying the window while the menu's
  // own event loop runs would pull the menu and the list from under it.
  list({"http://example.test/one", "http://example.test/two"});
  bool alive_after_close = false;
  ASSERT_TRUE(menu_at_row(1, [&](QMenu* menu) {
    // As the window manager's close does, while the menu is up.
    window_->close();
    QTest::qWait(50);  // handles the deferred deletions as well
    alive_after_close = window_ != nullptr;
    if (menu->isVisible()) choose(menu, kCopyActionName);
  }));
  EXPECT_TRUE(alive_after_close);
  EXPECT_TRUE(wait_until([&] { return window_ == nullptr; }));
}

TEST_F(ResultMenuTest, SuggestedFileNameNamesTheStartHostAndNeverCredentials) {
  struct Case {
    const char* first_entry;
    const char* name;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "tovarin-127.0.0.1_8080.txt"},
      {"https://user:secret@example.test/a/b?c#d", "tovarin-example.test.txt"},
      {"http://例子.test?q=1", "tovarin-例子.test.txt"},
      {"http://a b/c", "tovarin-a_b.txt"},
      {"http.exe", "tovarin-list.txt"},
      {"http://", "tovarin-list.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_entry);
    c_.列表框1->clear_entries();
    list({utf8_to_gbk(c.first_entry), "http://other.test/"});
    EXPECT_EQ(suggested_list_file_name(*c_.列表框1).toStdString(), c.name);
  }
  c_.列表框1->clear_entries();
  EXPECT_EQ(suggested_list_file_name(*c_.列表框1).toStdString(), "tovarin-list.txt");
}

// A small site below a Chinese path, served on the loopback port the server
// got: links are relative (a link cannot carry a port), so each page's links
// are appended to its own address. Every page has a length of its own.
void add_chinese_site(test::ScriptedServer& server) {
  const Text root = utf8_to_gbk("/中文");
  server.add_page(root, R"(<a href="/a">a</a> <a href="/b">b</a> <a href="/a">a again</a>)"
                        R"( <a href="/files/setup.exe">setup</a> <a href="./here">here</a>)");
  server.add_page(root + "/a", R"(page a <a href="/c">c</a>)");
  server.add_page(root + "/a/c", "page c, the deepest");
  server.add_page(root + "/b", "page b");
}

TEST_F(ResultMenuTest, SavedListIsTheTerminalListingByteForByte) {
  test::ScriptedServer server;
  add_chinese_site(server);
  const std::string start = server.url("/中文/");
  test::TempDir folder;
  const fs::path saved = folder.path() / "list.txt";
  const std::string suggested = "tovarin-127.0.0.1_" + std::to_string(server.port()) + ".txt";

  // The first save suggests its folder; the second opens in the folder of
  // the first and replaces the file there.
  for (const char* depth : {"2", "1"}) {
    SCOPED_TRACE(std::string("depth ") + depth);
    const test::ChildResult terminal = test::run_child(
        {"/usr/bin/env", "-u", "http_proxy", "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "all_proxy", "-u",
         "ALL_PROXY", TOVARIN_CRAWL_BINARY, start, depth},
        60s);
    ASSERT_EQ(terminal.exit_code, 0) << terminal.err;
    ASSERT_GE(std::count(terminal.out.begin(), terminal.out.end(), '\n'), 3) << terminal.out;

    c_.编辑框1->setText(QString::fromStdString(start));
    c_.编辑框2->setText(u(depth));
    QTest::mouseClick(c_.按钮1, Qt::LeftButton);

    QString dialog_file, dialog_folder;
    bool asked_to_replace = false;
    test::when_shown<QFileDialog>(window_, kSaveDialogName, [&](QFileDialog* dialog) {
      dialog_file = QFileInfo(dialog->selectedFiles().value(0)).fileName();
      dialog_folder = dialog->directory().absolutePath();
      // Qt's dialog asks before it replaces a file.
      test::when_shown<QMessageBox>(window_, "", [&](QMessageBox* box) {
        asked_to_replace = true;
        box->button(QMessageBox::Yes)->click();
      });
      save_as(dialog, saved);
    });
    ASSERT_TRUE(menu_at_row(0, [](QMenu* menu) { choose(menu, kSaveListActionName); }));
    EXPECT_EQ(dialog_file.toStdString(), suggested);
    const bool first = std::string(depth) == "2";
    EXPECT_EQ(dialog_folder.toStdString(),
              first ? QDir::home().filePath(QStringLiteral("Documents")).toStdString() : folder.path().string());
    EXPECT_EQ(asked_to_replace, !first);
    EXPECT_EQ(file_bytes(saved), terminal.out);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"list.txt"});

    // 复制全部 gives the same text.
    ASSERT_TRUE(menu_at_row(0, [](QMenu* menu) { choose(menu, kCopyAllActionName); }));
    const test::ClipboardRead read = test::read_x_clipboard();
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.utf8, terminal.out);
  }
}

// Runs `fault` from just before the save dialog's file is written until the
// failure's message box is up, so that the write meets it.
struct WriteFault {
  const char* what;
  std::function<void(const fs::path& folder)> prepare;  // before the save
  std::function<void()> begin, end;
  std::set<std::string> left;  // what the folder holds afterwards
  const char* reason;           // how the box begins to say why
};

TEST_F(ResultMenuTest, FailedSaveSaysSoAndLeavesTheFolderAndTheListAsTheyWere) {
  std::vector<Text> entries;
  for (int i = 0; i < 40; ++i) entries.push_back("http://example.test/page/" + std::to_string(i));
  list(entries);
  window_->show_valid_count(40);
  window_->show_total_count(52);
  c_.列表框1->setCurrentRow(7);

  const auto as_nobody = [] { test::act_as_nobody(); };
  const auto as_myself = [] { test::act_as_myself(); };
  test::FileSizeLimit size_limit(100);
  const WriteFault faults[] = {
      {"a folder that cannot be written",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); }, as_nobody, as_myself, {},
       "没有在这个文件夹里写入文件的权限。"},
      {"a write cut short by the file size limit over an older list",
       [](const fs::path& folder) { std::ofstream(folder / "list.txt") << "the older list\n"; },
       [&] { size_limit.impose(); }, [&] { size_limit.lift(); },
       {"list.txt"},
       "文件超过了允许的大小。"},
  };
  for (const WriteFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    test::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path folder = root.path() / "folder";
    fs::create_directory(folder);
    fault.prepare(folder);
    const std::string before = fs::exists(folder / "list.txt") ? file_bytes(folder / "list.txt") : "";

    QString title, text, informative, detailed;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    test::when_shown<QFileDialog>(window_, kSaveDialogName, [&](QFileDialog* dialog) {
      test::when_shown<QMessageBox>(window_, "", [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
      test::when_shown<QMessageBox>(window_, kSaveFailedBoxName, [&](QMessageBox* box) {
        fault.end();
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
        detailed = box->detailedText();
        icon = box->icon();
        box->button(QMessageBox::Ok)->click();
      });
      fault.begin();
      save_as(dialog, folder / "list.txt");
    });
    const bool handled = menu_at_row(7, [](QMenu* menu) { choose(menu, kSaveListActionName); });
    as_myself();  // whatever happened
    ASSERT_TRUE(handled);
    EXPECT_EQ(title.toStdString(), "保存列表");
    EXPECT_TRUE(text.startsWith(u("列表没有保存到文件："))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString((folder / "list.txt").string()))) << text.toStdString();
    // The reason in Chinese; the system's own text only behind the details.
    EXPECT_TRUE(informative.startsWith(QString::fromUtf8(fault.reason))) << informative.toStdString();
    EXPECT_FALSE(detailed.isEmpty());
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(names_in(folder), fault.left);
    if (!before.empty()) {
      EXPECT_EQ(file_bytes(folder / "list.txt"), before);
    }
    // Nothing changed in the window.
    EXPECT_EQ(c_.列表框1->count(), 40);
    EXPECT_EQ(c_.列表框1->selected_index(), 7);
    EXPECT_EQ(c_.标签5->text().toStdString(), "40");
    EXPECT_EQ(c_.标签6->text().toStdString(), "52");
    fs::permissions(folder, fs::perms(0755));
  }
}

// The menu opened during a crawl that fetches side by side: while it (and
// then the save dialog) is open, nothing is listed, even while transfers go
// on; what is copied or saved is what was listed so far; and the crawl then
// ends exactly as one page at a time.
class MenuDuringACrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::desktop_unavailable().empty()) GTEST_SKIP() << test::desktop_unavailable();
  }
};

TEST_F(MenuDuringACrawlTest, AtAPumpTheCrawlWaitsForTheMenuAndCopyAllTakesWhatWasListed) {
  test::ScriptedServer server;
  test::serve_faulty_web(server, test::kCrawlHost, 40, 3);
  server.set_answer_delay(5ms);
  const test::CrawlOutcome expected = test::one_page_at_a_time(server, "3");

  WindowCrawl crawl(test::options_for(server));
  crawl.TEST_pages().TEST_plan_from_the_start();
  MainWindow* window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(test::show_and_activate(window));

  // At the third listing the user right-clicks the first entry; the pump
  // after it opens the menu, which stays open a while before 复制全部.
  SeenMenu seen;
  int listed_when_chosen = -1;
  bool asked = false;
  QObject::connect(c.列表框1->model(), &QAbstractItemModel::rowsInserted, window, [&] {
    if (asked || c.列表框1->count() < 3) return;
    asked = true;
    test::when_shown<QMenu>(window, kResultMenuName, [&](QMenu* menu) {
      seen = seen_menu(menu, c.列表框1);
      QTest::qWait(300);  // the transfers keep fetching meanwhile
      listed_when_chosen = c.列表框1->count();
      choose(menu, kCopyAllActionName);
    });
    QTimer::singleShot(0, window, [&] { right_click(window, c.列表框1, row_centre(c.列表框1, 0)); });
  });
  const test::CrawlOutcome outcome = test::in_the_window(server, c, "3");

  ASSERT_TRUE(seen.shown);
  EXPECT_GE(seen.listed, 3);
  EXPECT_LT(static_cast<std::size_t>(seen.listed), expected.listed.size());
  EXPECT_EQ(listed_when_chosen, seen.listed);
  std::string listed_so_far;
  for (int i = 0; i < seen.listed; ++i) listed_so_far += gbk_to_utf8(expected.listed[static_cast<std::size_t>(i)]) + "\n";
  const test::ClipboardRead read = test::read_x_clipboard();
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.utf8, listed_so_far);
  EXPECT_EQ(outcome, expected);
  crawl.destroy_window();
  test::settle();
}

TEST_F(MenuDuringACrawlTest, WhileAPageIsSlowTheCrawlWaitsForTheSaveDialogAndTheFileHoldsWhatWasListed) {
  // The root links the slow page first: the crawl lists the root, then waits
  // for the slow page while the pages after it are fetched side by side.
  test::ScriptedServer server;
  server.add_page("/", R"(<a href="/slow">s</a> <a href="/a">a</a> <a href="/b">b</a>)");
  server.add_fault("/slow", {.kind = test::ServerReply::Kind::kRaw,
                             .bytes = test::ScriptedServer::response(200, R"(slow <a href="/c">c</a>)"),
                             .delay = 1500ms});
  server.add_page("/slow/c", "page c below the slow one");
  server.add_page("/a", "page a");
  server.add_page("/b", "page b, the longest page of them all");
  const test::CrawlOutcome expected = test::one_page_at_a_time(server, "3");
  ASSERT_EQ(expected.listed.size(), 5u);

  WindowCrawl crawl(test::options_for(server));
  MainWindow* window = crawl.open_window();
  const test::WindowControls c = test::controls_of(window);
  ASSERT_TRUE(test::show_and_activate(window));
  test::TempDir folder;
  const fs::path saved = folder.path() / "so-far.txt";

  // Once the slow page has been asked for, the user right-clicks the root's
  // entry and chooses 保存列表…; the dialog stays open a while.
  SeenMenu seen;
  int listed_when_saved = -1;
  test::when_shown<QMenu>(window, kResultMenuName, [&](QMenu* menu) {
    seen = seen_menu(menu, c.列表框1);
    choose(menu, kSaveListActionName);
  });
  test::when_shown<QFileDialog>(window, kSaveDialogName, [&](QFileDialog* dialog) {
    QTest::qWait(300);
    listed_when_saved = c.列表框1->count();
    save_as(dialog, saved);
  });
  const std::size_t mark = server.request_count();
  auto* watch = new QTimer(window);
  QObject::connect(watch, &QTimer::timeout, window, [&, watch, tries = 0]() mutable {
    const std::vector<std::string> targets = server.request_targets();
    const bool slow_asked = targets.size() > mark && std::find(targets.begin() + static_cast<std::ptrdiff_t>(mark),
                                                               targets.end(), "/slow") != targets.end();
    if (!slow_asked && ++tries < 4000) return;
    watch->deleteLater();
    watch->stop();
    if (slow_asked) right_click(window, c.列表框1, row_centre(c.列表框1, 0));
  });
  watch->start(5);
  const test::CrawlOutcome outcome = test::in_the_window(server, c, "3");

  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.listed, 1);  // the root; the slow page had not arrived
  EXPECT_EQ(listed_when_saved, 1);
  EXPECT_EQ(file_bytes(saved), gbk_to_utf8(expected.listed.front()) + "\n");
  EXPECT_EQ(outcome, expected);
  crawl.destroy_window();
  test::settle();
}

}  // namespace
}  // namespace tovarin
