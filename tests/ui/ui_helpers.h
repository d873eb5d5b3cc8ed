#pragma once
// Helpers for driving the real window on the offscreen platform; input comes
// from QTest, which delivers it the way the window system would.

#include <QApplication>
#include <QCoreApplication>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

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

// Once a visible window of type W named `name` is up, calls `act` with it,
// from the event loop that shows it (a menu's, a dialog's). Polls every
// 5 ms, gives up after 20 s; the poller goes with `owner`.
template <typename W>
void when_shown(QObject* owner, const char* name, std::function<void(W*)> act) {
  auto* timer = new QTimer(owner);
  const QString wanted = QString::fromUtf8(name);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, wanted, act = std::move(act), tries = 0]() mutable {
    W* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* candidate = qobject_cast<W*>(top);
      if (candidate != nullptr && candidate->isVisible() && candidate->objectName() == wanted) found = candidate;
    }
    if (found == nullptr) {
      if (++tries >= 4000) timer->deleteLater();
      return;
    }
    timer->stop();
    timer->deleteLater();
    act(found);
  });
  timer->start(5);
}

}  // namespace tovarin::test
