#include "app/program.h"

#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "app/clipboard_handover.h"
#include "engine/curl_global.h"
#include "ui/desktop_proxy.h"
#include "ui/main_window.h"
#include "ui/program_icon.h"
#include "ui/qt_translation.h"
#include "ui/window_crawl.h"

namespace tovarin {
namespace {

constexpr const char* kProgramName = "tovarin";

constexpr const char* kHelpText =
    "Usage: tovarin\n"
    "       tovarin --help | --version\n"
    "Opens Tovarin's window: type a start address and a recursion depth and\n"
    "press Get to list the pages of a web site; right-click the list for its\n"
    "menu and the report of every visit (tovarin(1)).\n"
    "\n"
    "  -h, --help    show this help and exit\n"
    "  --version     show the program's name and version and exit\n";

// How long the program's end waits for a question to the desktop's proxy
// settings that is still under way, before it leaves it behind.
constexpr std::chrono::milliseconds kProxyEndWait{300};
// How long an end through _exit waits for the clipboard manager to take the
// clipboard's text.
constexpr std::chrono::milliseconds kClipboardHandoverWait{1000};

int failed_start(const char* why) {
  std::fprintf(stderr, "%s: cannot start: %s\n", kProgramName, why);
  std::fflush(stderr);
  return kFailedStartStatus;
}

// While the window system is being prepared, a fatal message from Qt (no
// display to connect to, no platform plugin) ends the program as a failed
// start instead of an abort.
QtMessageHandler previous_handler = nullptr;

void start_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s: cannot start: %s\n", kProgramName, text.toLocal8Bit().constData());
    std::fflush(stderr);
    _exit(kFailedStartStatus);
  }
  if (previous_handler != nullptr) {
    previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Whether one entry of QT_QPA_PLATFORM ("xcb", "wayland-egl",
// "offscreen:option", ...) has what it needs to start.
bool platform_can_start(const QByteArray& entry) {
  const QByteArray name = entry.left(entry.indexOf(':')).trimmed();
  if (name == "xcb") return env_set("DISPLAY");
  if (name.startsWith("wayland")) return env_set("WAYLAND_DISPLAY");
  return true;
}

}  // namespace

const char* missing_display_reason() {
  const QByteArray platforms = qgetenv("QT_QPA_PLATFORM").trimmed();
  if (platforms.isEmpty()) {
    // Qt's default here is xcb (wayland is tried first in a wayland session).
    if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return nullptr;
    return "no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)";
  }
  for (const QByteArray& entry : platforms.split(';')) {
    if (!entry.trimmed().isEmpty() && platform_can_start(entry)) return nullptr;
  }
  return "no display for the window system named in QT_QPA_PLATFORM (DISPLAY or "
         "WAYLAND_DISPLAY is not set)";
}

int program_start(int argc, char** argv) {
  // The command line asks for help or the version, as GNU programs do;
  // nothing else of it is read (a desktop launcher may pass more), and Qt
  // sees only the program's name.
  if (argc > 1 && argv != nullptr && argv[1] != nullptr) {
    const std::string_view option = argv[1];
    if (option == "--version") {
      std::fputs("tovarin (Tovarin) " TOVARIN_VERSION "\n", stdout);
      return 0;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kHelpText, stdout);
      return 0;
    }
  }
  static int qt_argc = 1;
  static char* qt_argv[] = {argv != nullptr && argv[0] != nullptr ? argv[0]
                                                                  : const_cast<char*>(kProgramName),
                            nullptr};

  // 0. libcurl's global set-up, before Qt or the crawl starts a thread;
  // taken down when this function returns, after every part of the crawl
  // has gone (engine/curl_global.h).
  const CurlGlobal curl;
  if (!curl.ready()) {
    const std::string why = std::string("libcurl cannot be set up (") + curl.reason() + ")";
    return failed_start(why.c_str());
  }

  // 1. The platform layer.
  if (const char* reason = missing_display_reason()) return failed_start(reason);
  previous_handler = qInstallMessageHandler(start_message_handler);
  std::unique_ptr<QApplication> app;
  try {
    app = std::make_unique<QApplication>(qt_argc, qt_argv);
  } catch (const std::bad_alloc&) {
    return failed_start("not enough memory to prepare the window system");
  }
  QApplication::setWindowIcon(program_icon());
  // Without the translation installed the question box's buttons read Yes,
  // No and Cancel; the program works the same.
  install_chinese_qt_texts();
  // Lets the desktop match the window to its menu entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.tovarin.Tovarin"));
  QApplication::setQuitOnLastWindowClosed(true);

  // 2. The crawl engine and its page source, whose transfers open their HTTP
  // sessions when a crawl begins and close them when it ends. A fetch that
  // keeps the crawl waiting has the window handle its events meanwhile. Its
  // proxies are the desktop's settings, as other Qt programs follow them;
  // the decider that asks Qt for them goes after the crawl and before Qt.
  std::unique_ptr<ProxyDecider> proxy;
  std::unique_ptr<WindowCrawl> crawl;
  try {
    proxy = std::make_unique<ProxyDecider>(ask_qt_for_proxy);
    crawl = std::make_unique<WindowCrawl>(FetchOptions{.proxy_decision = proxy->decision()});
  } catch (const std::bad_alloc&) {
    return failed_start("not enough memory for the crawl engine");
  }

  // 3. Its release at the orderly end.
  ExitRoutines exit_routines;
  exit_routines.emplace_back([&crawl] { crawl->engine().exit_release(); });

  // 4. The main window: created (its created event loads the download
  // types), then shown.
  MainWindow* window = nullptr;
  try {
    window = crawl->open_window();
  } catch (const std::bad_alloc&) {
    return failed_start("not enough memory to create the main window");
  }
  window->show();
  qInstallMessageHandler(previous_handler);

  // 5. The event loop, until the quit request that closing the window posts.
  const int status = QApplication::exec();

  // The orderly end: exit routines in order, the proxy decision ended (no
  // crawl runs any more), the platform layer taken down (the window first,
  // if it is still there), then the rest of the crawl's parts (no HTTP
  // session is open between crawls).
  for (const auto& routine : exit_routines) routine();
  crawl->destroy_window();
  if (!proxy->end(kProxyEndWait)) {
    // The decision's thread is still inside Qt, in a question libproxy may
    // never answer (a PAC server that accepts and stays silent holds it for
    // good). Taking Qt down under it is not safe, and Qt's own clean-up at
    // exit waits for libproxy without a bound: the process ends here, with
    // everything of the crawl already ended. What the clipboard holds goes
    // to the clipboard manager first, as Qt's own end would hand it over.
    hand_clipboard_to_manager(kClipboardHandoverWait);
    std::fflush(nullptr);
    _exit(status);
  }
  app.reset();
  crawl.reset();
  proxy.reset();
  return status;
}

}  // namespace tovarin
