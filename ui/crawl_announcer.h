#pragma once
// What a crawl changes in the window, told to assistive technology (a screen
// reader on the desktop's accessibility bus) at a pace a listener can follow.
//
// A crawl lists entries and changes the two counters thousands of times a
// second. On the screen that costs nothing: the window is painted at most
// once a frame. Told one by one, it would flood the bus with events that
// arrive long after the crawl, most of them repeating the value before. So:
//  - each counter's accessible name is its caption and its number ("有效：12")
//    while the label shows the number alone; the name follows the number at
//    most once per interval (4 times a second), never telling the same name
//    twice, and at once when the crawl ends;
//  - entries listed since the last tick are told as one change of the list's
//    rows plus the newest entry as created (AT-SPI's children-changed), at
//    the same pace;
//  - the start of a crawl ("正在抓取") and its end ("抓取完成：有效 N，总共 M",
//    "抓取中断：…" for a crawl that broke off) are told through the window's
//    spoken notice (ui/spoken_notice.h), which a screen reader speaks
//    whatever has the focus, and kept as the window's accessible
//    description, which where-am-I reads.
//
// The ticks are timer events: during a crawl they come when the crawl pumps
// the window's events, which it does often enough.
//
// Thread: the window's thread only. Ownership: owned by the window (its Qt
// parent); it refers to controls the window owns.

#include <QLabel>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>

namespace tovarin {

class ResultList;
class SpokenNotice;

// The end of a crawl as the window's accessible description: "抓取完成：有效
// N，总共 M", or "抓取中断：有效 N，总共 M" when it broke off.
QString crawl_end_description(std::int32_t valid, std::int32_t total, bool completed = true);
// "抓取中断：", which begins every text that says a crawl broke off (here and
// in the window's message box).
QString crawl_broke_off_caption();
// The window's accessible description while a crawl runs.
QString crawl_running_description();

class CrawlAnnouncer : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  // A counter: the label that shows its number, and the caption beside it.
  struct Counter {
    QLabel* number;
    QString caption;
  };

  // Names both counters after their captions and current numbers at once.
  // `notice` is the window's spoken notice.
  CrawlAnnouncer(QWidget* window, ResultList* list, SpokenNotice* notice, Counter valid, Counter total,
                 std::chrono::milliseconds interval = kInterval);

  // Shows `n` on the counter's label now; its name follows at the next tick.
  void show_valid(std::int32_t n) { show(valid_, n); }
  void show_total(std::int32_t n) { show(total_, n); }
  // Entries were appended to the list; told at the next tick.
  void rows_appended();
  // The list was emptied: rows told so far are forgotten.
  void rows_cleared();
  // A crawl starts: the notice and the window's description say so.
  void crawl_started();
  // A crawl has ended (`completed`: not broken off): what is pending is told
  // now, then the end, through the notice unless `spoken` is false (a
  // message box that appears next says more).
  void crawl_ended(bool completed = true, bool spoken = true);
  // Tells now whatever is pending, and stops the tick.
  void flush();

 private:
  void show(Counter& counter, std::int32_t n);
  void schedule();
  void tell_counter(Counter& counter);
  void tell_rows();
  static QString spoken(const Counter& counter);

  QWidget* const window_;
  ResultList* const list_;
  SpokenNotice* const notice_;
  Counter valid_;
  Counter total_;
  QTimer tick_;
  // Rows of the list already told (or there when the announcer started).
  int rows_told_ = 0;
};

}  // namespace tovarin
