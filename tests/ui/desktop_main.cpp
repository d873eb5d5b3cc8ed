// The desktop tests' main(): starts a private Xvfb display for the process
// and runs the window on Qt's xcb platform there (see tests/ui/desktop.h).
// Run with kPrintClipboard, the program is instead the other X client that
// reads the clipboard: it prints the clipboard's text as hexadecimal UTF-8
// on one line and exits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/curl_global.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"
#include "tests/ui/desktop.h"
#include "ui/qt_translation.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

std::string& unavailable_reason() {
  static std::string reason;
  return reason;
}

constexpr const char* kXdotool = "/usr/bin/xdotool";

std::string to_hex(const QByteArray& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::string from_hex(std::string_view hex) {
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return bytes;
}

// The clipboard reader: a QGuiApplication of its own on the same display.
// It leaves with _exit, as Qt's and the sanitizers' clean-up at exit would
// only slow it down.
[[noreturn]] void print_clipboard(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::string line = to_hex(QGuiApplication::clipboard()->text().toUtf8()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

const std::string& desktop_unavailable() { return unavailable_reason(); }

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildResult result = run_child(argv, 20s);
  return !result.timed_out && result.exit_code == 0;
}

std::string x_window_of(const QWidget* window) { return std::to_string(window->winId()); }

ClipboardRead read_x_clipboard() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  ChildProcess reader({self.string(), kPrintClipboard});
  const auto line_done = [](const std::string& out) { return !out.empty() && out.back() == '\n'; };
  bool done = false;
  // This process may own the clipboard: it answers the reader's request
  // while it waits, at most 2,000 rounds of about 10 ms.
  for (int round = 0; round < 2000 && !done; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    done = reader.wait_for_output(line_done, 10ms);
  }
  const ChildResult result = reader.finish(10s);
  if (!done || result.exit_code != 0) return {};
  return {true, from_hex(std::string_view(result.out).substr(0, result.out.size() - 1))};
}

}  // namespace tovarin::test

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == tovarin::test::kPrintClipboard) {
    tovarin::test::print_clipboard(argc, argv);
  }
  // Before Qt or a test starts a thread, as in the program.
  const tovarin::CurlGlobal curl(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  std::string& reason = tovarin::test::unavailable_reason();
  std::unique_ptr<tovarin::test::XvfbDisplay> display;
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access(tovarin::test::kXdotool, X_OK) != 0) {
    reason = "Xvfb or xdotool missing (tools/setup.sh installs them)";
  } else {
    // A display that does not come throws, or leaves the name empty.
    try {
      display = std::make_unique<tovarin::test::XvfbDisplay>(1024, 768);
      if (display->name().empty()) reason = "Xvfb reported no display";
    } catch (const std::runtime_error& e) {
      reason = std::string("no Xvfb display: ") + e.what();
    }
  }
  if (!reason.empty()) return RUN_ALL_TESTS();  // every test skips, saying why

  // Both go to the clipboard reader and to xdotool as well.
  setenv("DISPLAY", display->name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // A home of the tests' own, with a Documents folder: the save dialog
  // starts there, and Qt's file dialog keeps its history under it.
  const tovarin::test::TempDir home;
  std::filesystem::create_directories(home.path() / "Documents");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  QApplication app(argc, argv);
  // As the program does: Qt's own texts (the dialog's, the boxes' buttons)
  // in Chinese.
  tovarin::install_chinese_qt_texts();
  return RUN_ALL_TESTS();
}
