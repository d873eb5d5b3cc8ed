// The window tests need a QApplication; they run on the offscreen platform
// unless told otherwise, also when listed without a display at build time.
// libcurl is set up first, before Qt or a test starts a thread, as in the
// program (engine/curl_global.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "engine/curl_global.h"
#include "ui/qt_translation.h"

int main(int argc, char** argv) {
  const tovarin::CurlGlobal curl(argc > 0 ? argv[0] : "ui_tests");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  // As the program does: Qt's own texts (the question box's buttons) in
  // Chinese.
  tovarin::install_chinese_qt_texts();
  return RUN_ALL_TESTS();
}
