#pragma once
// A short message told to a screen reader whatever has the keyboard focus:
// the start and end of a crawl, why a crawl listed nothing, a copy done.
//
// Qt before 6.8 has no announcement event. What screen readers do present
// unasked is an object of the notification role that comes into view, so
// the notice is one: an empty widget of the window, one pixel in its corner,
// that paints nothing and takes neither the pointer nor the focus. Each
// message becomes its accessible name, and the notice is hidden and shown
// again, which tells assistive technology that a notification appeared. On
// the screen nothing changes; what a sighted user needs to see is shown by
// the caller (the counters, a tooltip, a message box).
//
// Thread: the window's thread only. Ownership: its parent widget owns it.

#include <QString>
#include <QWidget>

namespace tovarin {

// Object name of the notice in its window.
inline constexpr char kSpokenNoticeName[] = "spoken_notice";

class SpokenNotice final : public QWidget {
  Q_OBJECT
 public:
  explicit SpokenNotice(QWidget* window);

  // Tells `message` (plain text) as a notification appearing now. Nothing is
  // told while the window is not shown.
  void say(const QString& message);

  // The notice of the window `widget` is in; nullptr when it has none.
  static SpokenNotice* of(const QWidget* widget);
};

// Tells `message` through the notice of the window `widget` is in, if any.
void say_in_window(const QWidget* widget, const QString& message);

}  // namespace tovarin
