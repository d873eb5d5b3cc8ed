#pragma once
// The real tovarin window as a child process on a private X display, driven
// the way a person drives it (xdotool): an address typed into the address
// box, a click on Get, Esc to close. Its picture (ImageMagick's import) is
// how a test compares what two crawls listed: the same list, counters and
// boxes give the same pixels.
//
//   test::XvfbDisplay display(800, 600);
//   test::ProgramWindow window(TOVARIN_BINARY, display, {"DESKTOP_SESSION=gnome", ...});
//   ASSERT_TRUE(window.ok()) << window.error();
//   window.start_crawl("http://site.localhost:8080/");
//   ... wait for the server's requests ...
//   const std::string listed = window.settled_picture();
//   const test::ChildResult result = window.close();  // exit status 0

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/xvfb_display.h"

namespace tovarin::test {

class ProgramWindow {
 public:
  // Starts `program` on `display` through /usr/bin/env with `env` before it
  // ("-u NAME" pairs first, then NAME=VALUE entries; QT_QPA_PLATFORM is
  // always unset)
  // and waits, at most 10 s, for its window. `display` must outlive this.
  ProgramWindow(const std::string& program, const XvfbDisplay& display, const std::vector<std::string>& env);
  ~ProgramWindow();  // kills a program still running
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  // Whether the window came up; why not, with the program's messages.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Clicks the address box, types `address` (any Unicode text), types
  // `depth` over the depth box's text unless it is empty, and clicks Get.
  void start_crawl(const std::string& address, const std::string& depth = {});
  // Clicks the address box and types `address`; the focus stays there.
  void type_address(const std::string& address);

  // Runs xdotool on the display with `args` (bounded); what it printed.
  std::string xdotool(const std::vector<std::string>& args) const;
  // The window, as xdotool names it.
  const std::string& window_id() const { return window_; }

  // The window's pixels as raw RGB; empty when they cannot be had.
  std::string picture() const;
  // The picture once two takes `still` apart are the same (the crawl has
  // ended and the window painted it), or the last take after `timeout`.
  std::string settled_picture(std::chrono::milliseconds still = std::chrono::milliseconds(500),
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The picture once it equals `expected`, or the last take after `timeout`.
  std::string picture_like(const std::string& expected,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Esc (which closes the window), then the program's end, bounded by
  // `timeout`.
  ChildResult close(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Whether Xvfb, xdotool and ImageMagick's import are installed.
  static bool tools_present();

 private:
  std::string display_;
  std::unique_ptr<ChildProcess> program_;
  std::string window_;
  std::string error_;
};

}  // namespace tovarin::test
