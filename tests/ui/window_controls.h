#pragma once
// The ten controls of a MainWindow, found by their object names as a user of
// the window sees them (the window keeps its members to itself).
//
//   const test::WindowControls c = test::controls_of(window);
//   c.编辑框1->setText(...);

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/main_window_controls.h"

namespace tovarin::test {

// The child of `window` of type Control named `name`; nullptr when there is
// none.
template <typename Control = QWidget>
Control* find_control(const QWidget* window, const char* name) {
  return window->findChild<Control*>(QString::fromUtf8(name), Qt::FindDirectChildrenOnly);
}

// The window's controls as a user of the window reaches them.
using WindowControls = MainWindowControls;

inline WindowControls controls_of(const QWidget* window) {
  return {find_control<QLabel>(window, "标签1"),      find_control<QLabel>(window, "标签2"),
          find_control<QLabel>(window, "标签3"),      find_control<QLabel>(window, "标签4"),
          find_control<QLabel>(window, "标签5"),      find_control<QLabel>(window, "标签6"),
          find_control<QLineEdit>(window, "编辑框1"), find_control<QLineEdit>(window, "编辑框2"),
          find_control<QPushButton>(window, "按钮1"), find_control<ResultList>(window, "列表框1")};
}

}  // namespace tovarin::test
