#pragma once
// The ten controls of the main window, under the names they have in the
// window (their object names are the same). MainWindow holds them as private
// members; others, the tests among them, find them by object name.
//
// A plain set of pointers: it owns nothing (the window, their parent, owns
// the controls) and is used only in the window's thread.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/result_list.h"

namespace tovarin {

struct MainWindowControls {
  QLabel* 标签1 = nullptr;        // "递归层数", caption of 编辑框2
  QLabel* 标签2 = nullptr;        // "网址", caption of 编辑框1
  QLabel* 标签3 = nullptr;        // "有效：", caption of 标签5
  QLabel* 标签4 = nullptr;        // "总共：", caption of 标签6
  QLabel* 标签5 = nullptr;        // the entries listed
  QLabel* 标签6 = nullptr;        // the visits made
  QLineEdit* 编辑框1 = nullptr;   // the start address
  QLineEdit* 编辑框2 = nullptr;   // the recursion depth
  QPushButton* 按钮1 = nullptr;   // "Get": starts a crawl
  ResultList* 列表框1 = nullptr;  // the result list
};

}  // namespace tovarin
