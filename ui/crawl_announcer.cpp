#include "ui/crawl_announcer.h"

#include <QAccessible>
#include <QAccessibleEvent>

#include "ui/result_list.h"
#include "ui/spoken_notice.h"

namespace tovarin {

QString crawl_end_description(std::int32_t valid, std::int32_t total, bool completed) {
  const QString caption = completed ? QString::fromUtf8("抓取完成：") : crawl_broke_off_caption();
  return caption + QString::fromUtf8("有效 %1，总共 %2").arg(valid).arg(total);
}

QString crawl_broke_off_caption() { return QString::fromUtf8("抓取中断："); }

QString crawl_running_description() { return QString::fromUtf8("正在抓取"); }

CrawlAnnouncer::CrawlAnnouncer(QWidget* window, ResultList* list, SpokenNotice* notice, Counter valid,
                               Counter total, std::chrono::milliseconds interval)
    : QObject(window),
      window_(window),
      list_(list),
      notice_(notice),
      valid_(std::move(valid)),
      total_(std::move(total)) {
  tick_.setSingleShot(true);
  tick_.setInterval(interval);
  connect(&tick_, &QTimer::timeout, this, &CrawlAnnouncer::flush);
  // With a name of its own, a label no longer tells each new text as a
  // change of its name (QLabel::setText): the name alone is told, here.
  valid_.number->setAccessibleName(spoken(valid_));
  total_.number->setAccessibleName(spoken(total_));
  rows_told_ = list_->count();
}

QString CrawlAnnouncer::spoken(const Counter& counter) { return counter.caption + counter.number->text(); }

void CrawlAnnouncer::show(Counter& counter, std::int32_t n) {
  const QString text = QString::number(n);
  if (counter.number->text() == text) return;
  counter.number->setText(text);
  schedule();
}

void CrawlAnnouncer::rows_appended() { schedule(); }

void CrawlAnnouncer::rows_cleared() {
  // The list's own reset has told that every row went.
  rows_told_ = 0;
}

void CrawlAnnouncer::schedule() {
  // A tick already due tells this change too; otherwise one interval from
  // now, so that two ticks are never closer than the interval.
  if (!tick_.isActive()) tick_.start();
}

void CrawlAnnouncer::flush() {
  tick_.stop();
  tell_rows();
  tell_counter(valid_);
  tell_counter(total_);
}

void CrawlAnnouncer::tell_counter(Counter& counter) {
  const QString name = spoken(counter);
  // setAccessibleName tells the change; an unchanged name is not told again.
  if (counter.number->accessibleName() != name) counter.number->setAccessibleName(name);
}

void CrawlAnnouncer::tell_rows() {
  const int rows = list_->count();
  if (rows <= rows_told_) {
    rows_told_ = rows;
    return;
  }
  const int first = rows_told_;
  rows_told_ = rows;
  if (!QAccessible::isActive()) return;
  // One change for all the rows, which keeps the list's accessible children
  // in step, then the newest row as created: a listener's cache learns that
  // rows came, and which is last, without an event per row.
  QAccessibleTableModelChangeEvent inserted(list_, QAccessibleTableModelChangeEvent::RowsInserted);
  inserted.setFirstRow(first);
  inserted.setLastRow(rows - 1);
  inserted.setFirstColumn(0);
  inserted.setLastColumn(0);
  QAccessible::updateAccessibility(&inserted);
  QAccessibleEvent created(list_, QAccessible::ObjectCreated);
  created.setChild(rows - 1);
  QAccessible::updateAccessibility(&created);
}

void CrawlAnnouncer::crawl_started() {
  if (window_->accessibleDescription() != crawl_running_description()) {
    window_->setAccessibleDescription(crawl_running_description());
  }
  notice_->say(crawl_running_description());
}

void CrawlAnnouncer::crawl_ended(bool completed, bool spoken) {
  flush();
  const QString end = crawl_end_description(valid_.number->text().toInt(), total_.number->text().toInt(), completed);
  window_->setAccessibleDescription(end);
  if (spoken) notice_->say(end);
}

}  // namespace tovarin
