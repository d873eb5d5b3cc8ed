/*
 * Keeps the crawl report as compact records, storing each parent page's text once and putting the
 * rare fetch details in a map keyed by row, and serves them to Qt views and to CSV and JSON Lines
 * exports. on_visit stores a record at once and posts a single queued publish(), so rows reach the
 * views in batches. rowCount and data go only up to published_, while cell_text, start_visit and
 * both exports read every stored record. clear() empties every table inside a model reset, so
 * views never hold rows whose parents or rare parts are gone.
 */
#include "ui/visit_report_model.h"

#include <QMetaObject>
#include <algorithm>
#include <limits>

#include "engine/visit_json.h"
#include "ui/qt_text.h"
#include "ui/result_actions.h"

namespace tovarin {
namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Only 4xx and 5xx count as broken; 0 (no answer) and 3xx do not.
bool broken_status(int status) { return status >= 400 && status <= 599; }

// An address as the report shows it: one trailing "/" dropped, as the
// listing and tovarin-crawl's report have it.
Text without_trailing_slash(const Text& address) {
  if (!address.empty() && address.back() == '/') return address.substr(0, address.size() - 1);
  return address;
}

// One CSV field: quoted when it holds a comma, a quote or a line break,
// quotes doubled. A field a spreadsheet would take for a formula (it starts
// with "=", "+", "-" or "@"; a link on a hostile page can be anything) gets
// a leading apostrophe, so that opening the report runs nothing.
void append_csv_field(QString& out, QString field) {
  // The guard keeps front() off an empty field; an empty field is written as nothing, unquoted.
  if (!field.isEmpty()) {
    const QChar first = field.front();
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
        first == QLatin1Char('@')) {
      field.prepend(QLatin1Char('\''));
    }
  }
  // Checked after the apostrophe is added, so "=a,b" is written as "'=a,b" in quotes.
  const bool quote = field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) ||
                     field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'));
  if (!quote) {
    out += field;
    return;
  }
  // Each quote is doubled inside the quotes: say "hi" becomes "say ""hi""".
  field.replace(QLatin1String("\""), QLatin1String("\"\""));
  out += QLatin1Char('"');
  out += field;
  out += QLatin1Char('"');
}

}  // namespace

QString outcome_text(VisitOutcome outcome) {
  switch (outcome) {
    case VisitOutcome::listed: return u("已列出");
    case VisitOutcome::download: return u("下载");
    case VisitOutcome::beyond_depth: return u("超出深度");
    case VisitOutcome::not_http: return u("非 http");
    case VisitOutcome::duplicate_address: return u("重复地址");
    case VisitOutcome::duplicate_content: return u("重复内容");
    case VisitOutcome::empty: return u("空页");
    case VisitOutcome::stopped: return u("已停止");
  }
  // Reached only for a value outside the enumerators, which shows as an empty cell.
  return {};
}

VisitReportModel::VisitReportModel(QObject* parent) : QAbstractTableModel(parent) {}

void VisitReportModel::clear() {
  beginResetModel();
  records_.clear();
  // The capacity is released as well, since memory_bytes counts capacity and a large crawl's
  // vector would otherwise stay behind.
  records_.shrink_to_fit();
  parents_.clear();
  parent_ids_.clear();
  rare_.clear();
  published_ = 0;
  endResetModel();
}

void VisitReportModel::publish() {
  publish_posted_ = false;
  // Clamped to int because Qt counts rows in int; records past INT_MAX are stored and exported but
  // never shown.
  const int stored = static_cast<int>(std::min<std::size_t>(records_.size(), std::numeric_limits<int>::max()));
  // Also true when clear() ran after the post or another call already announced everything:
  // nothing new to announce.
  if (stored <= published_) return;
  // With 10 rows published and 25 stored, rows 10 to 24 are announced.
  beginInsertRows(QModelIndex(), published_, stored - 1);
  published_ = stored;
  endInsertRows();
}

std::uint32_t VisitReportModel::parent_id(const Text& parent) {
  // Most visits share their parent with the visit before them.
  if (!records_.empty()) {
    const std::uint32_t last = records_.back().parent;
    // The start's record has kNoParent and is skipped; a match returns without hashing the text.
    if (last != kNoParent && parents_[last] == parent) return last;
  }
  // A new parent takes the next index, parents_.size(), and push_back puts it at that index, so
  // parents_[id] and parent_ids_ stay in step; a known parent keeps its first index.
  const auto [at, added] = parent_ids_.try_emplace(parent, static_cast<std::uint32_t>(parents_.size()));
  if (added) parents_.push_back(parent);
  return at->second;
}

void VisitReportModel::on_visit(const Visit& visit) {
  Record record{};
  record.address = visit.address;
  // Only the start address has no parent.
  record.parent = visit.depth == 0 ? kNoParent : parent_id(visit.parent);
  record.depth = visit.depth;
  record.outcome = visit.outcome;
  if (visit.fetch != nullptr) {
    const FetchDetails& fetch = *visit.fetch;
    record.fetched = true;
    record.bytes = visit.bytes;
    record.seconds = fetch.seconds;
    // Clamped before narrowing to 16 bits: a negative status is stored as 0, one above 65535 as
    // 65535.
    record.status = static_cast<std::uint16_t>(std::clamp(fetch.status, 0, 65535));
    record.error = fetch.error;
    if (!fetch.message.empty() || !fetch.redirections.empty()) {
      // Keyed by the row this record is about to take, records_.size() before the push_back below.
      rare_[records_.size()] = Rare{fetch.message, fetch.redirections};
    }
  }
  records_.push_back(std::move(record));
  // Announced once the window handles its events, with every other row
  // stored by then.
  if (!publish_posted_) {
    publish_posted_ = true;
    QMetaObject::invokeMethod(this, &VisitReportModel::publish, Qt::QueuedConnection);
  }
}

FetchDetails VisitReportModel::fetch_details(std::size_t row) const {
  // Unchecked: `row` must be below visits().
  const Record& record = records_[row];
  FetchDetails details;
  details.status = record.status;
  details.error = record.error;
  details.seconds = record.seconds;
  if (const auto rare = rare_.find(row); rare != rare_.end()) {
    details.message = rare->second.message;
    details.redirections = rare->second.redirections;
  }
  return details;
}

Text VisitReportModel::address(int row) const {
  // at() throws std::out_of_range for a row not stored.
  return without_trailing_slash(records_.at(static_cast<std::size_t>(row)).address);
}

std::size_t VisitReportModel::memory_bytes() const {
  // A text longer than the string's own buffer owns a heap block.
  const auto text_bytes = [](const Text& text) {
    // A text whose capacity is above an empty one's is counted as a heap block of its capacity
    // plus one for the terminating character.
    return text.capacity() > Text().capacity() ? text.capacity() + 1 : std::size_t{0};
  };
  std::size_t bytes = records_.capacity() * sizeof(Record);
  for (const Record& record : records_) bytes += text_bytes(record.address);
  bytes += parents_.capacity() * sizeof(Text);
  // Each parent is counted twice, once in parents_ and once as a key of parent_ids_, plus a map
  // node's value and two pointers.
  for (const Text& parent : parents_) bytes += 2 * text_bytes(parent) + sizeof(Text) + 2 * sizeof(void*);
  for (const auto& [row, rare] : rare_) {
    // Each rare row costs a map node (its key, the Rare and two pointers) and its message's
    // capacity.
    bytes += sizeof(row) + sizeof(Rare) + 2 * sizeof(void*) + rare.message.capacity();
    for (const Text& to : rare.redirections) bytes += sizeof(Text) + text_bytes(to);
  }
  return bytes;
}

std::optional<StartVisit> VisitReportModel::start_visit() const {
  if (records_.empty()) return std::nullopt;
  StartVisit start;
  start.address = records_.front().address;
  start.outcome = records_.front().outcome;
  // A start never fetched keeps the default details, no status and no error.
  if (records_.front().fetched) start.fetch = fetch_details(0);
  return start;
}

int VisitReportModel::last_listed_status() const {
  // 0 also when the last visit did not list its page, so callers cannot tell that from a listing
  // without a status.
  if (records_.empty() || records_.back().outcome != VisitOutcome::listed) return 0;
  return records_.back().status;
}

bool VisitReportModel::is_problem(int row) const {
  const Record& record = records_.at(static_cast<std::size_t>(row));
  // An empty page counts as a problem even when its status is 200.
  return record.error != FetchError::none || broken_status(record.status) || record.outcome == VisitOutcome::empty;
}

QString VisitReportModel::cell_text(int row, ReportColumn column) const {
  const Record& record = records_.at(static_cast<std::size_t>(row));
  switch (column) {
    case ReportColumn::address: return exported_text(without_trailing_slash(record.address));
    // The start's row has an empty parent cell.
    case ReportColumn::parent: return record.parent == kNoParent ? QString() : exported_text(parents_[record.parent]);
    case ReportColumn::depth: return QString::number(record.depth);
    case ReportColumn::outcome: return outcome_text(record.outcome);
    // 0 means no status was recorded and shows as an empty cell.
    case ReportColumn::status: return record.status == 0 ? QString() : QString::number(record.status);
    case ReportColumn::error: return fetch_error_reason(record.error);
    case ReportColumn::bytes: return record.fetched ? QString::number(record.bytes) : QString();
    case ReportColumn::seconds: return record.fetched ? QString::number(record.seconds, 'f', 3) : QString();
  }
  return {};
}

int VisitReportModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : published_; }

int VisitReportModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kReportColumns; }

QVariant VisitReportModel::data(const QModelIndex& index, int role) const {
  // Rows stored but not yet published are refused, so views never read past the rowCount they were
  // told.
  if (!index.isValid() || index.row() >= published_ || index.column() >= kReportColumns) return {};
  const int row = index.row();
  const auto column = static_cast<ReportColumn>(index.column());
  const Record& record = records_[static_cast<std::size_t>(row)];
  switch (role) {
    case Qt::DisplayRole:
      return cell_text(row, column);
    case kSortRole:
      switch (column) {
        case ReportColumn::depth: return record.depth;
        case ReportColumn::status: return static_cast<int>(record.status);
        // Unfetched rows sort as -1, below every fetched size including 0.
        case ReportColumn::bytes: return record.fetched ? static_cast<qulonglong>(record.bytes) : QVariant(-1);
        case ReportColumn::seconds: return record.fetched ? record.seconds : -1.0;
        // Sorts by the enumerator's order, not by the shown word.
        case ReportColumn::outcome: return static_cast<int>(record.outcome);
        default: return cell_text(row, column);
      }
    case Qt::TextAlignmentRole:
      switch (column) {
        case ReportColumn::depth:
        case ReportColumn::status:
        case ReportColumn::bytes:
        case ReportColumn::seconds:
          return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        default:
          return {};
      }
    case Qt::ToolTipRole:
      if (column == ReportColumn::error) {
        // The HTTP client's own words behind the Chinese reason.
        const auto rare = rare_.find(static_cast<std::size_t>(row));
        if (rare != rare_.end() && !rare->second.message.empty()) return QString::fromUtf8(rare->second.message);
        return {};
      }
      if (column == ReportColumn::address || column == ReportColumn::parent) return cell_text(row, column);
      return {};
    case Qt::AccessibleTextRole:
      // A row reads as its address, outcome and status: the first cell
      // says all three, the others their own text.
      if (column == ReportColumn::address) {
        QString text = cell_text(row, ReportColumn::address) + u("，") + outcome_text(record.outcome);
        if (record.status != 0) text += u("，状态 ") + QString::number(record.status);
        if (record.error != FetchError::none) text += u("，") + fetch_error_reason(record.error);
        return text;
      }
      return cell_text(row, column);
    case kProblemRole:
      return is_problem(row);
    default:
      return {};
  }
}

QVariant VisitReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kReportColumns) {
    // Vertical headers and out-of-range sections get the base class's answer (row numbers).
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  // In ReportColumn order; the array size ties the count to kReportColumns.
  static const char* const kTitles[kReportColumns] = {"地址", "来自", "深度", "结果", "状态", "错误", "字节", "秒"};
  return u(kTitles[section]);
}

QByteArray VisitReportModel::csv() const {
  // The UTF-8 byte-order mark, so that spreadsheets read the Chinese headers and addresses as
  // UTF-8.
  QByteArray out("\xEF\xBB\xBF");
  QString line;
  for (int column = 0; column < kReportColumns; ++column) {
    if (column > 0) line += QLatin1Char(',');
    line += headerData(column, Qt::Horizontal).toString();
  }
  // A ninth column, outside the view, holds the HTTP client's message.
  line += u(",错误信息\r\n");
  out += line.toUtf8();
  // Runs over every stored record, published or not.
  for (std::size_t row = 0; row < records_.size(); ++row) {
    line.clear();
    for (int column = 0; column < kReportColumns; ++column) {
      if (column > 0) line += QLatin1Char(',');
      append_csv_field(line, cell_text(static_cast<int>(row), static_cast<ReportColumn>(column)));
    }
    // The separator is written even without a message, so every line has nine fields.
    line += QLatin1Char(',');
    if (const auto rare = rare_.find(row); rare != rare_.end()) {
      append_csv_field(line, QString::fromUtf8(rare->second.message));
    }
    line += QLatin1String("\r\n");
    out += line.toUtf8();
  }
  return out;
}

QByteArray VisitReportModel::json_lines() const {
  std::string out;
  // Static, so the start row's Visit can refer to an empty parent that outlives this loop.
  static const Text kNoParentText;
  for (std::size_t row = 0; row < records_.size(); ++row) {
    const Record& record = records_[row];
    // `details` lives through the append below, because the Visit holds only a pointer to it.
    const FetchDetails details = record.fetched ? fetch_details(row) : FetchDetails();
    const Visit visit{record.address,
                      record.parent == kNoParent ? kNoParentText : parents_[record.parent],
                      record.depth,
                      record.outcome,
                      record.fetched ? &details : nullptr,
                      static_cast<std::size_t>(record.bytes)};
    append_visit_line(out, visit);
  }
  // Copies the bytes of `out` into the returned array.
  return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace tovarin
