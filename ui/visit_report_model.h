#pragma once
// The report of the window's last crawl: one row per visit (every visit that
// 总共 counts), in visit order, filled while the crawl runs. It is the
// engine's VisitObserver for the window, so it also tells why a crawl
// listed nothing (its first row, the start address's visit).
//
// The rows are one vector of compact records: an address, an index into
// the table of parent pages (a parent is a listed page, so there are far
// fewer of them than visits), numbers for depth, outcome, status, error,
// bytes and seconds. The rare parts, the HTTP client's message for an
// error and a fetch's redirections, are kept beside the records, by row.
//
// Rows reach the views in batches: a visit is stored at once, and the rows
// stored since the last batch are announced (beginInsertRows) when the
// window next handles its events, once per pump of a crawl rather than once
// per visit, or at publish().
//
// Thread: the window's thread only (the engine calls on_visit from the
// crawl's thread, which is the window's). Ownership: the window owns it.

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/page_result.h"
#include "engine/text.h"
#include "engine/visit_observer.h"
#include "ui/start_visit.h"

namespace tovarin {

// The columns of the report, in order.
enum class ReportColumn : int { address, parent, depth, outcome, status, error, bytes, seconds };
inline constexpr int kReportColumns = 8;

// The word for a visit's outcome in the report ("已列出", "下载", ...).
QString outcome_text(VisitOutcome outcome);

class VisitReportModel final : public QAbstractTableModel, public VisitObserver {
  Q_OBJECT
 public:
  // Data roles beyond Qt's: the value a column sorts by (numbers as
  // numbers, visit order for equal ones being the proxy's own), and whether
  // the row went wrong (an error, a 4xx or 5xx status, an empty page).
  static constexpr int kSortRole = Qt::UserRole;
  static constexpr int kProblemRole = Qt::UserRole + 1;

  explicit VisitReportModel(QObject* parent = nullptr);

  // Forgets the last crawl; called as a crawl begins.
  void clear();
  // Announces the rows stored since the last batch.
  void publish();

  // The bytes the report holds: its records and the texts they own, its
  // parents and the rare parts (an estimate of the heap blocks, without the
  // allocator's own overhead).
  std::size_t memory_bytes() const;
  // Visits stored, announced or not.
  std::size_t visits() const { return records_.size(); }
  // The start address's visit of the crawl since clear(); none when it was
  // not told (the crawl ended before it).
  std::optional<StartVisit> start_visit() const;
  // The HTTP status of the last visit stored when it listed its page; 0
  // otherwise (the window marks entries listed from a 4xx or 5xx answer).
  int last_listed_status() const;

  // The row's address as visited (GBK), one trailing "/" dropped as shown.
  Text address(int row) const;
  bool is_problem(int row) const;

  // The whole report, every visit in visit order, whatever a view shows:
  // as CSV in UTF-8 with a byte-order mark and one header line, and as JSON
  // Lines exactly as tovarin-crawl --report writes them (engine/visit_json.h).
  QByteArray csv() const;
  QByteArray json_lines() const;
  // The shown text of a cell, as the table and its copies have it.
  QString cell_text(int row, ReportColumn column) const;

  bool needs_every_address() const override { return true; }
  void on_visit(const Visit& visit) override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  static constexpr std::uint32_t kNoParent = UINT32_MAX;

  struct Record {
    Text address;
    std::uint64_t bytes;
    double seconds;
    std::uint32_t parent;  // index into parents_, kNoParent for the start
    std::int32_t depth;
    std::uint16_t status;
    VisitOutcome outcome;
    FetchError error;
    bool fetched;
  };
  // What few visits have: the client's message, redirections.
  struct Rare {
    std::string message;
    std::vector<Text> redirections;
  };

  std::uint32_t parent_id(const Text& parent);
  // The record as the engine told it, for visit_json.
  FetchDetails fetch_details(std::size_t row) const;

  std::vector<Record> records_;
  std::vector<Text> parents_;
  std::unordered_map<Text, std::uint32_t> parent_ids_;
  std::unordered_map<std::size_t, Rare> rare_;
  // Rows announced to the views.
  int published_ = 0;
  bool publish_posted_ = false;
};

}  // namespace tovarin
