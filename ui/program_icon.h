#pragma once
// The program's own icon, for the window's title bar and the desktop's task
// switcher.

#include <QIcon>

namespace tovarin {

// The icon in every size the ui resources hold (ui/CMakeLists.txt lists
// them). Needs a QGuiApplication; called in the window's thread. The caller
// owns the returned icon.
QIcon program_icon();

}  // namespace tovarin
