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

#include "tests/ui/ui_helpers.h"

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

}  // namespace tovarin::test
