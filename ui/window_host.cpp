#include "ui/window_host.h"

namespace tovarin {

MainWindow* WindowHost::live() const {
  MainWindow* window = window_.data();
  return window != nullptr && !window->is_closed() ? window : nullptr;
}

WindowHost::~WindowHost() {
  // Also while a crawl that threw unwinds: nothing may leave a destructor.
  try {
    if (MainWindow* window = live()) window->select_newest_result();
  } catch (...) {
  }
}

void WindowHost::clear_results() {
  if (MainWindow* window = live()) window->clear_results();
}

void WindowHost::add_result(const Text& address) {
  if (MainWindow* window = live()) window->append_result(address);
}

void WindowHost::show_valid_count(std::int32_t n) {
  if (MainWindow* window = live()) window->show_valid_count(n);
}

void WindowHost::show_total_count(std::int32_t n) {
  if (MainWindow* window = live()) window->show_total_count(n);
}

bool WindowHost::pump_events() {
  MainWindow* window = live();
  if (window == nullptr) return false;
  // On a fast network the crawl pumps thousands of times a second, and each
  // pump repaints what changed. Pumping at most once a frame keeps the window
  // as lively to the eye and to the hand and leaves the time to the crawl.
  const auto now = std::chrono::steady_clock::now();
  if (pumped_ && now - last_pump_ < window->pump_interval()) return true;
  pumped_ = true;
  last_pump_ = now;
  return window->handle_pending_events();
}

void WindowHost::set_start_enabled(bool on) {
  if (MainWindow* window = live()) window->set_start_enabled(on);
}

Text WindowHost::read_start_address() {
  MainWindow* window = live();
  return window != nullptr ? window->start_address() : Text();
}

Text WindowHost::read_depth_text() {
  MainWindow* window = live();
  return window != nullptr ? window->depth_text() : Text();
}

}  // namespace tovarin
