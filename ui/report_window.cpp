#include "ui/report_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/file_save.h"
#include "ui/program_icon.h"
#include "ui/result_actions.h"
#include "ui/result_menu.h"
#include "ui/spoken_notice.h"
#include "ui/visit_report_model.h"

namespace tovarin {
namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Sorts by the model's sort values; with 只显示问题 keeps only the rows
// that went wrong.
class ReportFilter final : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void set_problems_only(bool on) {
    if (on == problems_only_) return;
    problems_only_ = on;
    invalidateRowsFilter();
  }

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override {
    if (!problems_only_) return true;
    return sourceModel()->index(source_row, 0, source_parent).data(VisitReportModel::kProblemRole).toBool();
  }

 private:
  bool problems_only_ = false;
};

// The report's window as assistive technology sees it: a frame of its own,
// as a top-level window is, rather than the plain widget's filler.
QAccessibleInterface* report_window_accessible(const QString& class_name, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  if (class_name != QLatin1String(ReportWindow::staticMetaObject.className())) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

bool is_return_key(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Widths that fit a typical row without measuring 100,000 of them.
constexpr int kColumnWidths[kReportColumns] = {220, 160, 40, 64, 40, 120, 60, 50};

}  // namespace

QString report_csv_filter() { return u("CSV 文件 (*.csv)"); }
QString report_json_lines_filter() { return u("JSON Lines 文件 (*.jsonl)"); }

ReportWindow::ReportWindow(VisitReportModel& model, QWidget* owner) : QWidget(owner, Qt::Window), model_(model) {
  // Before anything asks for the window's accessible interface, which Qt
  // keeps once made.
  static const bool factory_installed = (QAccessible::installFactory(&report_window_accessible), true);
  (void)factory_installed;
  setObjectName(QString::fromLatin1(kReportWindowName));
  setWindowTitle(u("抓取报告"));
  setWindowIcon(program_icon());
  setAttribute(Qt::WA_DeleteOnClose, false);

  auto* filter = new ReportFilter(this);
  filter->setSourceModel(&model_);
  filter->setSortRole(VisitReportModel::kSortRole);
  filter->setDynamicSortFilter(true);
  proxy_ = filter;

  table_ = new QTableView(this);
  table_->setObjectName(QString::fromLatin1(kReportTableName));
  table_->setAccessibleName(u("抓取报告"));
  table_->setModel(proxy_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  // Tab leaves the table for the check box and the button; the arrows move
  // between rows and cells.
  table_->setTabKeyNavigation(false);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->hide();
  // Every row as high as the font: the view never measures rows one by one.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->horizontalHeader()->setAccessibleName(u("列标题"));
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
  for (int column = 0; column < kReportColumns; ++column) table_->setColumnWidth(column, kColumnWidths[column]);
  // Visit order until a header is clicked.
  table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  table_->setSortingEnabled(true);
  table_->installEventFilter(this);

  problems_only_ = new QCheckBox(u("只显示问题"), this);
  problems_only_->setObjectName(QString::fromLatin1(kProblemsOnlyName));
  problems_only_->setAccessibleDescription(u("只显示出错、HTTP 状态为 4xx 或 5xx、页面为空的访问"));
  save_ = new QPushButton(u("保存报告…"), this);
  save_->setObjectName(QString::fromLatin1(kSaveReportName));
  save_->setAutoDefault(false);
  rows_ = new QLabel(this);
  rows_->setObjectName(QString::fromLatin1(kReportRowsName));
  rows_->setTextFormat(Qt::PlainText);
  // Copies told to a screen reader, whatever has the focus.
  new SpokenNotice(this);

  auto* bar = new QHBoxLayout;
  bar->addWidget(problems_only_);
  bar->addWidget(rows_, 1);
  bar->addWidget(save_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addLayout(bar);

  setTabOrder(table_, problems_only_);
  setTabOrder(problems_only_, save_);

  connect(problems_only_, &QCheckBox::toggled, this, [this, filter](bool on) {
    filter->set_problems_only(on);
    update_row_count();
  });
  connect(save_, &QPushButton::clicked, this, &ReportWindow::save_report);
  connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    if (index.isValid()) ask_about_current_row();
  });
  connect(proxy_, &QAbstractItemModel::rowsInserted, this, &ReportWindow::update_row_count);
  connect(proxy_, &QAbstractItemModel::rowsRemoved, this, &ReportWindow::update_row_count);
  connect(proxy_, &QAbstractItemModel::modelReset, this, &ReportWindow::update_row_count);
  update_row_count();
  resize(780, 440);
}

void ReportWindow::update_row_count() {
  const int shown = proxy_->rowCount();
  const int all = model_.rowCount();
  rows_->setText(shown == all ? u("%1 次访问").arg(all) : u("显示 %1 行，共 %2 次访问").arg(shown).arg(all));
}

QString ReportWindow::selected_rows_text() const {
  QModelIndexList rows = table_->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QString out;
  for (const QModelIndex& row : rows) {
    const int source_row = proxy_->mapToSource(row).row();
    for (int column = 0; column < kReportColumns; ++column) {
      if (column > 0) out += QLatin1Char('\t');
      QString cell = model_.cell_text(source_row, static_cast<ReportColumn>(column));
      // A tab or line break inside a cell would split it.
      cell.replace(QLatin1Char('\t'), QLatin1Char(' '));
      cell.replace(QLatin1Char('\n'), QLatin1Char(' '));
      cell.replace(QLatin1Char('\r'), QLatin1Char(' '));
      out += cell;
    }
    out += QLatin1Char('\n');
  }
  return out;
}

void ReportWindow::ask_about_current_row() {
  const QModelIndex current = table_->currentIndex();
  if (!current.isValid()) return;
  const Text address = model_.address(proxy_->mapToSource(current).row());
  switch (ask_open_or_copy(exported_text(address))) {
    case BoxAnswer::yes:
      open_with_shell(address);
      break;
    case BoxAnswer::no:
      if (set_clipboard_text(address)) say_in_window(this, copied_one_text());
      break;
    case BoxAnswer::cancel:
      break;
  }
  // The box has no owner: once it is gone the desktop may give the main
  // window the focus. The user asked from the report and goes on there.
  if (isVisible()) {
    activateWindow();
    table_->setFocus(Qt::OtherFocusReason);
  }
}

bool ReportWindow::save_report_to(const QString& path, bool json_lines, QString* reason, QString* detail) const {
  return write_file_atomically(path, json_lines ? model_.json_lines() : model_.csv(), reason, detail);
}

void ReportWindow::save_report() {
  QFileDialog dialog(this, u("保存报告"));
  dialog.setObjectName(QString::fromLatin1(kSaveReportDialogName));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({report_csv_filter(), report_json_lines_filter()});
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  dialog.setDirectory(save_folder());
  dialog.selectFile(QStringLiteral("tovarin-report.csv"));
  // The suffix follows the file type chosen.
  connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& chosen) {
    const bool json = chosen == report_json_lines_filter();
    dialog.setDefaultSuffix(json ? QStringLiteral("jsonl") : QStringLiteral("csv"));
  });
  dialog.setWindowModality(Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  const QString path = chosen.front();
  last_save_folder() = QFileInfo(path).absolutePath();
  // A name typed with its suffix says the format; otherwise the file type
  // chosen does.
  bool json_lines = dialog.selectedNameFilter() == report_json_lines_filter();
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == QLatin1String("jsonl")) json_lines = true;
  if (suffix == QLatin1String("csv")) json_lines = false;
  QString reason, detail;
  if (!save_report_to(path, json_lines, &reason, &detail)) {
    show_save_failed(this, SavedThing::report, path, reason, detail);
  }
}

void ReportWindow::keyPressEvent(QKeyEvent* event) {
  // Esc closes the report, as it closes the main window.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ReportWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (is_return_key(*key)) {
      if (!key->isAutoRepeat()) ask_about_current_row();
      return true;
    }
    if (key->matches(QKeySequence::Copy)) {
      const QString text = selected_rows_text();
      if (!text.isEmpty() && set_clipboard_plain_text(text)) say_in_window(this, u("已复制所选的行"));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tovarin
