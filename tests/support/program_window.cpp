#include "tests/support/program_window.h"

#include <unistd.h>

#include <thread>

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kImport = "/usr/bin/import";

// Where the address box and Get lie in the window (its layout is fixed).
constexpr const char* kAddressX = "200";
constexpr const char* kAddressY = "44";
constexpr const char* kGetX = "400";
constexpr const char* kGetY = "40";
constexpr const char* kDepthX = "112";
constexpr const char* kDepthY = "84";

}  // namespace

bool ProgramWindow::tools_present() {
  for (const char* tool : {"/usr/bin/Xvfb", kXdotool, kImport}) {
    if (access(tool, X_OK) != 0) return false;
  }
  return true;
}

ProgramWindow::ProgramWindow(const std::string& program, const XvfbDisplay& display,
                             const std::vector<std::string>& env)
    : display_(display.name()) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "QT_QPA_PLATFORM"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("DISPLAY=" + display_);
  argv.push_back(program);
  program_ = std::make_unique<ChildProcess>(argv);
  const auto deadline = Clock::now() + 10s;
  while (window_.empty() && Clock::now() < deadline) {
    window_ = xdotool({"search", "--onlyvisible", "--name", "^Tovarin$"});
    if (window_.empty()) std::this_thread::sleep_for(100ms);
  }
  if (window_.empty()) {
    const ChildResult result = program_->finish(1s);
    error_ = "no window came up; the program said: " + result.err;
    return;
  }
  window_ = window_.substr(0, window_.find('\n'));
}

ProgramWindow::~ProgramWindow() = default;

std::string ProgramWindow::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + display_, kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, 20s).out;
}

void ProgramWindow::start_crawl(const std::string& address, const std::string& depth) {
  type_address(address);
  if (!depth.empty()) {
    xdotool({"mousemove", "--window", window_, kDepthX, kDepthY, "click", "1", "key", "ctrl+a"});
    xdotool({"type", "--delay", "5", depth});
  }
  xdotool({"mousemove", "--window", window_, kGetX, kGetY, "click", "1"});
}

void ProgramWindow::type_address(const std::string& address) {
  xdotool({"windowfocus", "--sync", window_});
  xdotool({"mousemove", "--window", window_, kAddressX, kAddressY, "click", "1"});
  // A character outside the keyboard's map is typed through a key code that
  // xdotool maps to it for the moment and then maps back; the window must
  // have handled the key before that. So such characters go one by one, each
  // held for a while; runs of ASCII go at once.
  std::size_t at = 0;
  while (at < address.size()) {
    const bool ascii = static_cast<unsigned char>(address[at]) < 0x80;
    std::size_t end = at + 1;
    while (end < address.size() && (ascii ? static_cast<unsigned char>(address[end]) < 0x80
                                          : (static_cast<unsigned char>(address[end]) & 0xC0) == 0x80))
      ++end;
    xdotool({"type", "--delay", ascii ? "5" : "200", address.substr(at, end - at)});
    at = end;
  }
}

std::string ProgramWindow::picture() const {
  const ChildResult result =
      run_child({"/usr/bin/env", "DISPLAY=" + display_, kImport, "-window", window_, "-depth", "8", "rgb:-"}, 20s);
  return result.exit_code == 0 ? result.out : std::string();
}

std::string ProgramWindow::settled_picture(std::chrono::milliseconds still, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string last = picture();
  for (;;) {
    std::this_thread::sleep_for(still);
    std::string next = picture();
    if ((next == last && !next.empty()) || Clock::now() >= deadline) return next;
    last = std::move(next);
  }
}

std::string ProgramWindow::picture_like(const std::string& expected, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string taken = picture();
    if (taken == expected || Clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(100ms);
  }
}

ChildResult ProgramWindow::close(std::chrono::milliseconds timeout) {
  xdotool({"windowfocus", "--sync", window_});
  // Through the XTEST extension, as a keyboard sends it: Qt ignores keys
  // sent to a window as events.
  xdotool({"key", "Escape"});
  return program_->finish(timeout);
}

}  // namespace tovarin::test
