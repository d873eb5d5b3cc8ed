#pragma once
// The desktop tests' world: the window runs on Qt's xcb platform, on a
// private Xvfb display that the suite's main() starts for the process, so
// that input comes from the X server as a user's does (xdotool) and the
// clipboard is the X server's, read back by another X client.
//
// Thread: the test's main thread only, like the window.

#include <QApplication>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace tovarin::test {

// Why the desktop is missing (no Xvfb, no xdotool, a display that did not
// start); empty when the tests can run.
const std::string& desktop_unavailable();

// Runs xdotool with `args` to its end (bounded); true when it succeeded. Its
// input reaches the window only when this process next handles its events.
bool xdotool(const std::vector<std::string>& args);

// The X window of `window`, as xdotool names it.
std::string x_window_of(const QWidget* window);

// The text on the X clipboard as another X client gets it (this test
// program, run with kPrintClipboard), as UTF-8 bytes; this process goes on
// handling its events meanwhile, since it may be the clipboard's owner. `ok`
// is false when the reader failed.
struct ClipboardRead {
  bool ok = false;
  std::string utf8;
};
ClipboardRead read_x_clipboard();

// The argument that makes the suite's program print the clipboard and exit.
inline constexpr const char* kPrintClipboard = "--print-clipboard";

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
