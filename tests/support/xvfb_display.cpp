#include "tests/support/xvfb_display.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> xvfb_command(int width, int height) {
  // -displayfd 1: Xvfb takes the first free display number and writes it,
  // followed by a newline, to its standard output.
  return {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
          std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"};
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) : server_(xvfb_command(width, height), {.server = true}) {
  const auto line_written = [](const std::string& out) { return out.find('\n') != std::string::npos; };
  if (!server_.wait_for_output(line_written, 20s)) {
    throw std::runtime_error("Xvfb did not report a display: " + server_.err());
  }
  const std::string& out = server_.out();
  // Not ":" + ...: GCC 12 at -O3 warns falsely about it (-Wrestrict).
  name_ = std::string(":").append(out.substr(0, out.find('\n')));
}

XvfbDisplay::~XvfbDisplay() { server_.stop(SIGTERM, 5s); }

}  // namespace tovarin::test
