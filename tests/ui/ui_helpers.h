#pragma once
// Helpers for driving the real window on the offscreen platform; input comes
// from QTest, which delivers it the way the window system would.

#include <QApplication>
#include <QCoreApplication>
#include <QPoint>
#include <QPointer>
#include <QTest>
#include <QWidget>

namespace tovarin::test {

// Handles what is pending now.
inline void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A left double-click as the window system reports it: press and release,
// then the double-click and its release.
inline void double_click(QWidget* to, QPoint at) {
  QPointer<QWidget> guard(to);
  QTest::mouseClick(to, Qt::LeftButton, Qt::NoModifier, at);
  if (guard) QTest::mouseDClick(to, Qt::LeftButton, Qt::NoModifier, at);
  if (guard) QTest::mouseRelease(to, Qt::LeftButton, Qt::NoModifier, at);
}

// Shows `window` and waits (bounded) until it is the active window.
inline bool show_and_activate(QWidget* window) {
  window->show();
  window->activateWindow();
  return QTest::qWaitForWindowActive(window);
}

}  // namespace tovarin::test
