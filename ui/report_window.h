#pragma once
// 抓取报告: the window that shows the report of the last crawl, a table of
// every visit (ui/visit_report_model.h) that fills while the crawl runs. It
// is not modal: the main window and a crawl go on while it is open.
//
//   - every column sorts (a click on its header); the rows start in visit
//     order;
//   - 只显示问题 keeps only the rows that went wrong (an error, a 4xx or 5xx
//     status, an empty page);
//   - Return or a double-click on a row asks what the result list's
//     double-click asks (open or copy its address); Ctrl+C copies the
//     selected rows, as shown, as tab-separated text, one line each;
//   - 保存报告… saves the whole report, every visit in visit order, as CSV
//     or as JSON Lines (by the name's suffix, .csv or .jsonl, else by the
//     file type chosen in Qt's save dialog), written atomically; a failed
//     save is told as the list's is.
//
// Thread: the window's thread only. Ownership: the main window owns it (as
// a child that is a window of its own); it refers to the model, which the
// main window owns too.

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace tovarin {

class VisitReportModel;

// Object names by which tests and accessibility tools find its parts.
inline constexpr char kReportWindowName[] = "report_window";
inline constexpr char kReportTableName[] = "report_table";
inline constexpr char kProblemsOnlyName[] = "problems_only";
inline constexpr char kSaveReportName[] = "save_report";
inline constexpr char kSaveReportDialogName[] = "save_report_dialog";
inline constexpr char kReportRowsName[] = "report_rows";

// The file types of a saved report, as the save dialog names them.
QString report_csv_filter();
QString report_json_lines_filter();

class ReportWindow final : public QWidget {
  Q_OBJECT
 public:
  ReportWindow(VisitReportModel& model, QWidget* owner);

  QTableView* table() const { return table_; }
  QCheckBox* problems_only() const { return problems_only_; }

  // The selected rows as shown (their order and columns), tab-separated,
  // each ended by a line feed; empty with none selected.
  QString selected_rows_text() const;
  // Asks about the current row's address, as the list's double-click does.
  void ask_about_current_row();
  // Asks for a file and saves the report into it.
  void save_report();
  // Saves the report to `path`: JSON Lines when `json_lines`, else CSV.
  // False, with the reason in Chinese in `reason` and the system's words in
  // `detail`, when it failed.
  bool save_report_to(const QString& path, bool json_lines, QString* reason, QString* detail) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void update_row_count();

  VisitReportModel& model_;
  QSortFilterProxyModel* proxy_ = nullptr;
  QTableView* table_ = nullptr;
  QCheckBox* problems_only_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* rows_ = nullptr;
};

}  // namespace tovarin
