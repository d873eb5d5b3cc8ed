// The window's report of every visit (抓取报告) on the offscreen platform:
// a crawl of a loopback site on port 80 with every kind of outcome, the
// rows it leaves, the filter, sorting, the question from a row, the copy of
// rows, the saved CSV and JSON Lines (these against tovarin-crawl --report
// of the same site), and the broken page marked in the list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_helpers.h"
#include "tests/ui/window_controls.h"
#include "ui/main_window.h"
#include "ui/report_window.h"
#include "ui/result_actions.h"
#include "ui/result_list.h"
#include "ui/result_menu.h"
#include "ui/visit_report_model.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::ScriptedServer;
using test::settle;
using test::kWindowReportRefusedHost;
using test::kWindowReportSaveSiteHost;
using test::kWindowReportSiteHost;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// `content` padded with spaces to `length` bytes: the crawl tells pages
// apart by their length alone.
std::string padded(std::string content, std::size_t length) {
  content.resize(std::max(length, content.size()), ' ');
  return content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// JSON Lines with every time left out: the fetch's seconds, and the
// milliseconds the HTTP client's messages may name.
std::string without_times(const std::string& lines) {
  static const std::regex seconds(R"re("seconds":[0-9]+\.[0-9]{6})re");
  static const std::regex milliseconds(R"re([0-9]+ ms)re");
  return std::regex_replace(std::regex_replace(lines, seconds, "\"seconds\":S"), milliseconds, "N ms");
}

// A row as the table shows it, its columns 地址 to 字节 (秒 varies).
struct Row {
  std::string address, parent, depth, outcome, status, error;
};

class ReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = new MainWindow(engine_, std::chrono::milliseconds(0));
    c_ = test::controls_of(window_);
  }
  void TearDown() override {
    delete window_.data();
    settle();
  }

  // Serves the site on port 80 of `host` (each test an address of its own:
  // CTest runs them side by side) and crawls it to depth 1 from the window.
  void crawl_site(const char* host) {
    h_ = std::string("http://") + host;
    index_ = padded("<a href=\"" + h_ + "/ok.html\">ok</a>\n"
                    "<a href=\"" + h_ + "/missing.html\">a 404 with a body</a>\n"
                    "<a href=\"" + h_ + "/error.html\">an empty 500</a>\n"
                    "<a href=\"" + h_ + "/chain1\">a redirection</a>\n"
                    "<a href=\"" + refused_ + "/\">nothing listens</a>\n"
                    "<a href=\"http://nosuchhost.invalid/\">no such name</a>\n"
                    "<a href=\"" + h_ + "/files/setup.exe\">a download</a>\n"
                    "<a href=\"" + h_ + "/ok.html\">the same address</a>\n"
                    "<a href=\"./rel.html\">no http prefix</a>\n",
                    1200);
    ok_ = padded("<a href=\"" + h_ + "/leaf.html\">leaf</a>", 400);
    site_.emplace(host, 80);
    site_->add_page("/", index_);
    site_->add_page("/ok.html", ok_);
    site_->add_raw("/missing.html", ScriptedServer::response(404, missing_));
    site_->add_raw("/error.html", ScriptedServer::response(500, ""));
    site_->add_redirect("/chain1", h_ + "/final.html");
    site_->add_page("/final.html", final_);
    ASSERT_TRUE(test::show_and_activate(window_));
    c_.编辑框1->setText(QString::fromStdString(h_ + "/"));
    c_.编辑框2->setText(u("1"));
    QTest::mouseClick(c_.按钮1, Qt::LeftButton);
    settle();
  }

  std::vector<Row> shown_rows(const QTableView& table) const {
    std::vector<Row> rows;
    const QAbstractItemModel* model = table.model();
    for (int r = 0; r < model->rowCount(); ++r) {
      const auto cell = [&](ReportColumn c) {
        return model->index(r, static_cast<int>(c)).data().toString().toStdString();
      };
      rows.push_back({cell(ReportColumn::address), cell(ReportColumn::parent), cell(ReportColumn::depth),
                      cell(ReportColumn::outcome), cell(ReportColumn::status), cell(ReportColumn::error)});
    }
    return rows;
  }

  std::string h_;
  const std::string refused_ = std::string("http://") + kWindowReportRefusedHost;
  std::string index_, ok_;
  const std::string missing_ = padded("not found", 434);
  const std::string final_ = padded("the end of the redirection", 451);

  PageFetcher fetcher_{FetchOptions{.proxies = ProxyRules{}}};
  CrawlEngine engine_{fetcher_};
  QPointer<MainWindow> window_;
  test::WindowControls c_{};
  std::optional<ScriptedServer> site_;
};

TEST_F(ReportWindowTest, EveryVisitWithItsParentOutcomeStatusAndErrorFilteredSortedAndCopied) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  crawl_site(kWindowReportSiteHost);
  window_->show_report();
  ReportWindow* report = window_->report_window();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->windowTitle(), u("抓取报告"));
  EXPECT_FALSE(report->isModal());
  QTableView& table = *report->table();

  const std::string h = h_;
  const std::vector<Row> expected = {
      {h, "", "0", "已列出", "200", ""},
      {h + "/ok.html", h, "1", "已列出", "200", ""},
      {h + "/leaf.html", h + "/ok.html", "2", "超出深度", "", ""},
      {h + "/missing.html", h, "1", "已列出", "404", ""},
      {h + "/error.html", h, "1", "空页", "500", ""},
      {h + "/chain1", h, "1", "已列出", "200", ""},
      {refused_, h, "1", "空页", "", "连接被拒绝或无法到达服务器"},
      {"http://nosuchhost.invalid", h, "1", "空页", "", "无法解析主机名"},
      {h + "/files/setup.exe", h, "1", "下载", "", ""},
      {h + "/ok.html", h, "1", "重复地址", "", ""},
      {"./rel.html", h, "1", "非 http", "", ""},
  };
  const std::vector<Row> rows = shown_rows(table);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].address, expected[i].address);
    EXPECT_EQ(rows[i].parent, expected[i].parent);
    EXPECT_EQ(rows[i].depth, expected[i].depth);
    EXPECT_EQ(rows[i].outcome, expected[i].outcome);
    EXPECT_EQ(rows[i].status, expected[i].status);
    EXPECT_EQ(rows[i].error, expected[i].error);
  }
  // One row per visit: 总共 counts one more than the visits.
  EXPECT_EQ(c_.标签6->text(), QString::number(rows.size() + 1));
  // The HTTP client's own words behind an error, and the row as a screen
  // reader reads it.
  const QModelIndex refused_error = table.model()->index(6, static_cast<int>(ReportColumn::error));
  EXPECT_FALSE(refused_error.data(Qt::ToolTipRole).toString().isEmpty());
  EXPECT_EQ(table.model()->index(3, 0).data(Qt::AccessibleTextRole).toString().toStdString(),
            h + "/missing.html，已列出，状态 404");

  // Sorted by a column, and back.
  table.sortByColumn(static_cast<int>(ReportColumn::status), Qt::DescendingOrder);
  EXPECT_EQ(shown_rows(table).front().address, h + "/error.html");
  table.sortByColumn(static_cast<int>(ReportColumn::depth), Qt::DescendingOrder);
  EXPECT_EQ(shown_rows(table).front().address, h + "/leaf.html");
  table.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  EXPECT_EQ(shown_rows(table).front().address, h);

  // Only the rows that went wrong.
  report->problems_only()->click();
  std::vector<std::string> problems;
  for (const Row& row : shown_rows(table)) problems.push_back(row.address);
  EXPECT_EQ(problems, (std::vector<std::string>{h + "/missing.html", h + "/error.html", refused_,
                                                "http://nosuchhost.invalid"}));

  // Ctrl+C copies the selected rows as shown, tab-separated.
  table.setFocus();
  table.selectRow(0);
  table.selectionModel()->select(table.model()->index(2, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
  const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 3);  // two rows and the empty text after the last line feed
  EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(h + "/missing.html\t" + h + "\t1\t已列出\t404\t\t434\t")))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QString::fromStdString(refused_ + "\t" + h + "\t1\t空页\t\t连接被拒绝或无法到达服务器\t0\t")))
      << lines[1].toStdString();

  // Return on a row asks what the list asks; No copies its address.
  table.setCurrentIndex(table.model()->index(3, 0));
  QApplication::clipboard()->clear();
  // The timer belongs to the table and the flag to the timer, so that
  // neither outlives the test however the box behaves.
  auto* timer = new QTimer(&table);
  auto asked = std::make_shared<bool>(false);
  QObject::connect(timer, &QTimer::timeout, timer, [asked, timer, tries = 0]() mutable {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) {
      if (++tries >= 1000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    *asked = box->text() == QString::fromUtf8("是：打开网址，否：复制网址");
    box->button(QMessageBox::No)->click();
  });
  timer->start(5);
  QTest::keyClick(&table, Qt::Key_Return);
  EXPECT_TRUE(*asked);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "http://nosuchhost.invalid");

  // The 404 page is marked in the list; its text, and the list's, are as
  // they were.
  ResultList& list = *static_cast<ResultList*>(c_.列表框1);
  ASSERT_EQ(list.count(), 5);
  for (int i = 0; i < list.count(); ++i) {
    SCOPED_TRACE(i);
    const bool broken = list.entry_text(i) == h + "/missing.html";
    EXPECT_EQ(list.entry_status(i), broken ? 404 : 0);
    EXPECT_EQ(!list.item(i)->icon().isNull(), broken);
    EXPECT_EQ(list.item(i)->data(Qt::ToolTipRole).toString().contains(u("HTTP 状态 404")), broken);
    EXPECT_EQ(list.item(i)->data(Qt::AccessibleDescriptionRole).toString().contains(u("HTTP 状态 404")), broken);
  }
  EXPECT_EQ(listing_text(list).toStdString(), h + "\n" + h + "/ok.html\n" + h + "/missing.html\n" + h +
                                                  "/chain1\n" + h + "/files/setup.exe\n");

  // A new crawl starts a new report; without problems, the filter keeps none.
  c_.编辑框2->setText(u("0"));
  c_.按钮1->click();
  settle();
  EXPECT_EQ(table.model()->rowCount(), 0);
  report->problems_only()->click();
  // The start page and its nine links, one deeper than the depth.
  const std::vector<Row> again = shown_rows(table);
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(c_.标签6->text(), u("11"));
  EXPECT_EQ(again[0].outcome, "已列出");
  EXPECT_EQ(again[1].address, h + "/ok.html");
  EXPECT_EQ(again[1].outcome, "超出深度");
}

TEST_F(ReportWindowTest, SavedAsCsvAndAsJsonLinesAsTheTerminalWritesThem) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  crawl_site(kWindowReportSaveSiteHost);
  window_->show_report();
  ReportWindow& report = *window_->report_window();
  test::TempDir dir;
  const std::filesystem::path csv = dir.path() / "report.csv";
  const std::filesystem::path jsonl = dir.path() / "report.jsonl";
  QString reason, detail;
  ASSERT_TRUE(report.save_report_to(QString::fromStdString(csv.string()), false, &reason, &detail))
      << reason.toStdString();
  ASSERT_TRUE(report.save_report_to(QString::fromStdString(jsonl.string()), true, &reason, &detail))
      << reason.toStdString();

  // The terminal's report of the same crawl.
  const std::filesystem::path terminal = dir.path() / "terminal.jsonl";
  const test::ChildResult r =
      test::run_child({TOVARIN_CRAWL_BINARY, "--report", terminal.string(), h_ + "/", "1"}, 120s);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string window_lines = read_file(jsonl);
  EXPECT_EQ(std::count(window_lines.begin(), window_lines.end(), '\n'), window_->report().rowCount());
  EXPECT_EQ(without_times(window_lines), without_times(read_file(terminal)));

  // CSV: a byte-order mark, one header line, a line per visit.
  const std::string text = read_file(csv);
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> lines;
  std::istringstream in(text.substr(3));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(window_->report().rowCount()) + 1);
  EXPECT_EQ(lines[0], "地址,来自,深度,结果,状态,错误,字节,秒,错误信息\r");
  EXPECT_TRUE(lines[4].starts_with(h_ + "/missing.html," + h_ + ",1,已列出,404,,434,")) << lines[4];
  EXPECT_TRUE(lines.back() == "./rel.html," + h_ + ",1,非 http,,,,,\r") << lines.back();

  // A save that cannot be written says why and leaves nothing behind.
  const std::filesystem::path gone = dir.path() / "gone" / "report.csv";
  EXPECT_FALSE(report.save_report_to(QString::fromStdString(gone.string()), false, &reason, &detail));
  EXPECT_EQ(reason, u("这个文件夹已不存在。"));
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(ReportWindowTest, ReportIsOneClickAwayInTheListMenuAndNamedForAScreenReader) {
  ASSERT_TRUE(test::show_and_activate(window_));
  // The menu's last item opens the report, as chosen from the keyboard.
  auto* timer = new QTimer(window_);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, tries = 0]() mutable {
    auto* menu = QApplication::activePopupWidget();
    if (menu == nullptr) {
      if (++tries >= 1000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    QAction* item = menu->findChild<QAction*>(QString::fromLatin1(kShowReportActionName));
    if (item != nullptr) {
      qobject_cast<QMenu*>(menu)->setActiveAction(item);
      QTest::keyClick(menu, Qt::Key_Return);
    } else {
      menu->close();
    }
  });
  timer->start(5);
  c_.列表框1->setFocus();
  QTest::keyClick(c_.列表框1, Qt::Key_F10, Qt::ShiftModifier);
  settle();
  ReportWindow* report = window_->report_window();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  EXPECT_EQ(report->table()->accessibleName(), u("抓取报告"));
  EXPECT_FALSE(report->table()->horizontalHeader()->accessibleName().isEmpty());
  EXPECT_EQ(report->problems_only()->text(), u("只显示问题"));
  auto* save = report->findChild<QPushButton*>(QString::fromLatin1(kSaveReportName));
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->text(), u("保存报告…"));
  EXPECT_EQ(report->table()->model()->headerData(0, Qt::Horizontal).toString(), u("地址"));
}

}  // namespace
}  // namespace tovarin
