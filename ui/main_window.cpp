#include "ui/main_window.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTableView>
#include <QString>
#include <QWindow>
#include <new>
#include <optional>
#include <utility>

#include "ui/crawl_announcer.h"
#include "ui/program_icon.h"
#include "ui/qt_text.h"
#include "ui/result_actions.h"
#include "ui/report_window.h"
#include "ui/result_menu.h"
#include "ui/spoken_notice.h"
#include "ui/start_visit.h"
#include "ui/visit_report_model.h"
#include "ui/window_host.h"

namespace tovarin {
namespace {

// An upper bound on dispatcher passes per pump, so that a timer which fires
// on every pass cannot hold the crawl forever.
constexpr int kMaxPumpPasses = 64;

QLabel* make_label(QWidget* parent, const char* name, const char* text, int left, int top,
                   int width, int height) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(false);
  label->setFocusPolicy(Qt::NoFocus);
  label->setGeometry(left, top, width, height);
  return label;
}

QLineEdit* make_edit(QWidget* parent, const char* name, const char* text, int left, int top,
                     int width, int height) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  edit->setFrame(true);
  edit->setGeometry(left, top, width, height);
  return edit;
}

// The window as assistive technology sees it: a frame, as a top-level window
// is, rather than the plain widget's filler.
QAccessibleInterface* window_accessible(const QString& class_name, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  if (class_name != QLatin1String(MainWindow::staticMetaObject.className())) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

bool is_return_key(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

QString crawl_failure_text(const std::exception_ptr& error) {
  QString reason = QString::fromUtf8("未知错误");
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    reason = QString::fromUtf8("内存不足");
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  } catch (...) {
  }
  return crawl_broke_off_caption() + reason;
}

MainWindow::MainWindow(CrawlEngine& engine, std::chrono::milliseconds pump_interval, PageSource* pages)
    : QWidget(nullptr), engine_(engine), pages_(pages), pump_interval_(pump_interval) {
  // Before anything asks for the window's accessible interface, which Qt
  // keeps once made.
  static const bool factory_installed = (QAccessible::installFactory(&window_accessible), true);
  (void)factory_installed;
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(QStringLiteral("Tovarin"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(program_icon());
  // Until the window manager's frame is known the client area takes the
  // whole size; fit_to_frame() corrects it once the window is framed.
  setFixedSize(kWindowWidth, kWindowHeight);

  // Created in the order of the focus cycle, so that the window's own chain
  // starts out right; the explicit order below makes it certain.
  标签2 = make_label(this, "标签2", "网址", 24, 40, 56, 16);
  编辑框1 = make_edit(this, "编辑框1", "", 80, 32, 264, 24);
  按钮1 = new QPushButton(QStringLiteral("Get"), this);
  按钮1->setObjectName(QStringLiteral("按钮1"));
  按钮1->setGeometry(368, 24, 64, 32);
  按钮1->setAutoDefault(false);
  按钮1->setDefault(false);
  按钮1->setFocusPolicy(Qt::StrongFocus);
  标签1 = make_label(this, "标签1", "递归层数", 24, 80, 56, 16);
  编辑框2 = make_edit(this, "编辑框2", "2", 80, 72, 64, 24);
  列表框1 = new ResultList(this);
  列表框1->setObjectName(QStringLiteral("列表框1"));
  列表框1->setGeometry(24, 112, 392, 176);
  标签3 = make_label(this, "标签3", "有效：", 24, 304, 56, 16);
  标签5 = make_label(this, "标签5", "0", 88, 304, 96, 16);
  标签4 = make_label(this, "标签4", "总共：", 224, 304, 56, 16);
  标签6 = make_label(this, "标签6", "0", 288, 304, 96, 16);

  // What a screen reader says for each control, with nothing on the screen
  // changed: the captions label their edit boxes and counters (Qt's
  // labelled-by relation, and the edit boxes' names), the list has a name,
  // and each counter's name is its caption and number (CrawlAnnouncer).
  标签2->setBuddy(编辑框1);
  标签1->setBuddy(编辑框2);
  标签3->setBuddy(标签5);
  标签4->setBuddy(标签6);
  列表框1->setAccessibleName(QString::fromUtf8("抓取结果"));
  notice_ = new SpokenNotice(this);
  report_ = new VisitReportModel(this);
  announcer_ = new CrawlAnnouncer(this, 列表框1, notice_, {标签5, 标签3->text()}, {标签6, 标签4->text()});

  setTabOrder(编辑框1, 按钮1);
  setTabOrder(按钮1, 编辑框2);
  setTabOrder(编辑框2, 列表框1);
  编辑框1->setFocus(Qt::OtherFocusReason);

  // Esc closes the window wherever the focus is: the window looks at the key
  // before any control gets it.
  installEventFilter(this);
  for (QWidget* control : {static_cast<QWidget*>(编辑框1), static_cast<QWidget*>(按钮1),
                           static_cast<QWidget*>(编辑框2), static_cast<QWidget*>(列表框1)}) {
    control->installEventFilter(this);
  }

  connect(按钮1, &QPushButton::clicked, this, &MainWindow::start_button_clicked);
  connect(列表框1, &ResultList::double_click_select, this,
          [list = 列表框1] { result_double_clicked(*list); });
  connect(列表框1, &ResultList::return_on_entry, this,
          [list = 列表框1] { result_double_clicked(*list); });
  connect(列表框1, &ResultList::menu_requested, this, &MainWindow::result_menu_requested);
  connect(列表框1, &ResultList::copy_requested, this, [list = 列表框1] { copy_selected_result(*list); });

  centre_on_primary_screen();
  window_created();
}

MainWindow::~MainWindow() {
  engine_.set_visit_observer(nullptr);
  // The report's window, with the views on the report, goes before the
  // report itself (children go in the order they were made).
  delete report_window_;
}

void MainWindow::window_created() {
  engine_.load_download_types();
  engine_.set_visit_observer(report_);
}

void MainWindow::start_button_clicked() {
  if (crawling_ || closed_) return;
  crawling_ = true;
  report_->clear();
  // As the engine reads them, when the crawl starts.
  const std::int32_t depth_limit = depth_value(depth_text());
  const Text address = start_address();
  announcer_->crawl_started();
  // Rows come faster than a listener could follow; the list tells none of
  // them while the crawl runs.
  列表框1->set_quiet(true);
  QPointer<MainWindow> self(this);
  PageSource* const pages = pages_;
  std::exception_ptr error;
  try {
    WindowHost host(this);
    engine_.start_crawl(host);
  } catch (...) {
    // Qt's event loop carries no exceptions, and the engine leaves a crawl
    // that throws unfinished: it is finished here.
    error = std::current_exception();
  }
  if (error) {
    if (self) {
      crawl_failed(error);
    } else if (pages != nullptr) {
      try {
        pages->end_crawl();
      } catch (...) {
      }
    }
  }
  if (!self) return;
  crawling_ = false;
  列表框1->set_quiet(false);
  report_->publish();
  // After the box that says why a crawl broke off, if it did.
  if (!closed_) {
    const QString nothing_listed = error ? QString() : nothing_listed_reason(address, depth_limit);
    // A box that appears says more than the end's figures: a screen reader
    // reads it as it takes the focus.
    announcer_->crawl_ended(error == nullptr, error == nullptr && nothing_listed.isEmpty());
    if (!nothing_listed.isEmpty()) {
      // While the box is open the window stays (crawling_ holds it, should
      // it be closed meanwhile).
      crawling_ = true;
      tell_nothing_listed(nothing_listed);
      if (!self) return;
      crawling_ = false;
    }
  }
  // A window closed during the crawl was kept until now, so that nothing the
  // crawl or the button's own click handling still touches is gone.
  delete_if_closed_and_idle();
}

void MainWindow::crawl_failed(const std::exception_ptr& error) {
  // Its transfers end and its threads are joined, as after any crawl.
  try {
    if (pages_ != nullptr) pages_->end_crawl();
  } catch (...) {
  }
  if (closed_) return;
  try {
    set_start_enabled(true);
    select_newest_result();
    // While the box is open the window stays (crawling_ still holds it,
    // should it be closed meanwhile).
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8("错误"), crawl_failure_text(error), QMessageBox::Ok,
                    this);
    box.setObjectName(QString::fromLatin1(kCrawlFailedBoxName));
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  } catch (...) {
    // Not even the box could be shown (no memory at all): Get is back, and
    // the window goes on without it.
  }
}

QString MainWindow::nothing_listed_reason(const Text& address, std::int32_t depth_limit) const {
  if (engine_.valid_count() != 0) return {};
  std::optional<StartVisit> told = report_->start_visit();
  if (!told) return {};
  // Named as the user typed it (the crawl drops a trailing "/").
  StartVisit start = std::move(*told);
  start.address = address;
  return start_failure_reason(start, depth_limit);
}

void MainWindow::tell_nothing_listed(const QString& reason) {
  try {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8("抓取失败"), QString::fromUtf8("没有列出任何网址。"),
                    QMessageBox::Ok, this);
    box.setObjectName(QString::fromLatin1(kNothingListedBoxName));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(reason);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  } catch (...) {
    // No memory for the box: the window goes on without it.
  }
}

void MainWindow::result_menu_requested(QPoint global_pos, bool from_keyboard) {
  ++menus_open_;
  QPointer<MainWindow> self(this);
  tovarin::result_menu_requested(*列表框1, global_pos, from_keyboard, [self] {
    if (self && !self->closed_) self->show_report();
  });
  --menus_open_;
  delete_if_closed_and_idle();
}

void MainWindow::show_report() {
  if (report_window_ == nullptr) report_window_ = new ReportWindow(*report_, this);
  report_window_->show();
  report_window_->raise();
  report_window_->activateWindow();
  report_window_->table()->setFocus(Qt::OtherFocusReason);
}

void MainWindow::delete_if_closed_and_idle() {
  if (closed_ && !crawling_ && menus_open_ == 0) deleteLater();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  closed_ = true;
  if (report_window_ != nullptr) report_window_->close();
  delete_if_closed_and_idle();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fit_to_frame();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  fit_to_frame();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    close();
    return true;
  }
  // Return on the focused Get presses it, as Space does; the button is no
  // default button, so Return in the edit boxes still starts nothing.
  if (watched == 按钮1 && event->type() == QEvent::KeyPress && is_return_key(*static_cast<QKeyEvent*>(event))) {
    if (!static_cast<QKeyEvent*>(event)->isAutoRepeat()) 按钮1->click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::centre_on_primary_screen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  // Integer division truncates toward zero, as the placement asks.
  move(area.x() + (area.width() - kWindowWidth) / 2,
       area.y() + (area.height() - kWindowHeight) / 2);
}

void MainWindow::fit_to_frame() {
  if (frame_fitted_ || !isVisible()) return;
  const QWindow* handle = windowHandle();
  if (handle == nullptr) return;
  const QMargins frame = handle->frameMargins();
  if (frame.isNull()) return;
  frame_fitted_ = true;
  setFixedSize(kWindowWidth - frame.left() - frame.right(),
               kWindowHeight - frame.top() - frame.bottom());
  centre_on_primary_screen();
}

void MainWindow::clear_results() {
  列表框1->clear_entries();
  announcer_->rows_cleared();
}

void MainWindow::append_result(const Text& address) {
  列表框1->append(address);
  // The engine tells the visit before it lists the page: a page that came
  // with a 4xx or 5xx status is marked as it is listed.
  if (const int status = report_->last_listed_status(); status >= 400 && status <= 599) {
    列表框1->mark_broken(列表框1->count() - 1, status);
  }
  announcer_->rows_appended();
}

void MainWindow::select_newest_result() { 列表框1->select_newest(); }

void MainWindow::show_valid_count(std::int32_t n) { announcer_->show_valid(n); }

void MainWindow::show_total_count(std::int32_t n) { announcer_->show_total(n); }

void MainWindow::set_start_enabled(bool on) {
  if (!on) {
    // Greying out the focused button would move the focus on to 编辑框2 with
    // its text selected, so that typing during the crawl would replace the
    // depth. The list takes it instead: keys there only move the selection,
    // which the next listing moves back. Remember it, to give the focus back
    // to the button afterwards.
    const bool had_focus = focusWidget() == 按钮1;
    if (had_focus) 列表框1->setFocus(Qt::OtherFocusReason);
    按钮1->setEnabled(false);
    focus_moved_to_ = had_focus ? focusWidget() : nullptr;
    return;
  }
  按钮1->setEnabled(true);
  // Unless the user has put the focus somewhere else during the crawl.
  if (focus_moved_to_ != nullptr && focusWidget() == focus_moved_to_) {
    按钮1->setFocus(Qt::OtherFocusReason);
  }
  focus_moved_to_ = nullptr;
}

Text MainWindow::start_address() const { return from_qt(编辑框1->text()); }

Text MainWindow::depth_text() const { return from_qt(编辑框2->text()); }

bool MainWindow::handle_pending_events() {
  // Selecting an entry lays the whole list out again, so the newest entry
  // is selected here, once per pump, rather than at every listing. Nothing
  // can look at the selection before events are handled.
  select_newest_result();
  if (on_pump_) on_pump_(列表框1->count());
  // An event handled here may close the window, or destroy it.
  QPointer<MainWindow> self(this);
  const auto open = [&self] { return self != nullptr && !self->closed_; };
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr) return open();
  // Pass after pass until one finds nothing to do, so that events posted
  // while others were handled are handled in this same call. Never waits.
  for (int pass = 0; pass < kMaxPumpPasses; ++pass) {
    if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
    if (!open()) break;
  }
  return open();
}

}  // namespace tovarin
