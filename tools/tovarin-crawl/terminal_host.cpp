/*
 * Serves the crawl engine as its host on a terminal. It hands back the start address and depth
 * given at construction. It writes each listed address to the results stream as a UTF-8 line,
 * flushed at once. After the first write error it writes no more, and pump_events then returns
 * false, as it does once the stop flag is set. New counts and addresses mark the progress line
 * stale. redraw_progress repaints that line on the progress stream at most every 100 ms, and the
 * line is cleared before each address and by finish.
 */
#include "tools/tovarin-crawl/terminal_host.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/encoding.h"

namespace tovarin::crawl_tool {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr const char* kClearLine = "\r\x1b[K";

// Falls back to 80 columns when the stream is not a terminal or reports no width.
std::size_t terminal_columns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// Example: counter_line(3, 10) gives the two counter words with 3 and 10 after them.
std::string counter_line(std::int32_t valid, std::int32_t total) {
  return "有效：" + std::to_string(valid) + " 总共：" + std::to_string(total);
}

// Keeps whole UTF-8 sequences and counts one column for an ASCII byte and two for any other lead
// byte, stopping before the limit. With 4 columns, "ab", one three-byte character and "c" take 1,
// 2 and 4 columns, so "c" is dropped.
std::string fit_to_columns(const std::string& utf8, std::size_t columns) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A sequence cut short at the end is clipped to the bytes left, so append never reads past the
    // string.
    if (i + len > utf8.size()) len = utf8.size() - i;
    const std::size_t width = lead < 0x80 ? 1 : 2;
    if (used + width > columns) break;
    // Control bytes, escape included, become '?' so they cannot move the cursor on the progress
    // line.
    if (lead < 0x20 || lead == 0x7F) {
      out += '?';
    } else {
      out.append(utf8, i, len);
    }
    used += width;
    i += len;
  }
  return out;
}

TerminalHost::TerminalHost(Text start_address, Text depth_text, const std::atomic<bool>& stop,
                           std::FILE* results_out, std::FILE* progress_out, bool show_progress)
    : start_address_(std::move(start_address)),
      depth_text_(std::move(depth_text)),
      stop_(stop),
      results_out_(results_out),
      progress_out_(progress_out),
      show_progress_(show_progress) {}

void TerminalHost::clear_results() {
  // Nothing is kept: the terminal shows each address once it is listed.
  last_listed_.clear();
  progress_stale_ = true;
}

void TerminalHost::add_result(const Text& address) {
  // The progress line shares the terminal with the results when both streams
  // go there; take it away so the address starts a clean line.
  clear_progress();
  std::string line = gbk_to_utf8(address);
  line += '\n';
  // Once a write has failed, nothing more is written. errno is reset first, so a failure that sets
  // no errno is recorded as EIO.
  if (write_error_ == 0) {
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), results_out_) != line.size() || std::fflush(results_out_) != 0) {
      write_error_ = errno != 0 ? errno : EIO;
    }
  }
  // The address is kept without its line feed, to show after the counters.
  if (show_progress_) {
    line.pop_back();
    last_listed_ = std::move(line);
    progress_stale_ = true;
  }
}

void TerminalHost::show_valid_count(std::int32_t n) {
  valid_ = n;
  progress_stale_ = true;
}

void TerminalHost::show_total_count(std::int32_t n) {
  total_ = n;
  progress_stale_ = true;
}

bool TerminalHost::pump_events() {
  // A relaxed load is enough, as the flag is only read, not used to order other data.
  if (stop_.load(std::memory_order_relaxed) || write_error_ != 0) return false;
  redraw_progress(false);
  return true;
}

void TerminalHost::set_start_enabled(bool) {}

Text TerminalHost::read_start_address() { return start_address_; }

Text TerminalHost::read_depth_text() { return depth_text_; }

void TerminalHost::finish(std::int32_t valid, std::int32_t total) {
  clear_progress();
  const std::string line = counter_line(valid, total) + "\n";
  std::fwrite(line.data(), 1, line.size(), progress_out_);
  std::fflush(progress_out_);
}

void TerminalHost::redraw_progress(bool force) {
  // A line already on screen and up to date is not drawn again.
  if (!show_progress_ || (progress_visible_ && !progress_stale_)) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::string status = counter_line(valid_, total_);
  if (!last_listed_.empty()) status += "  " + last_listed_;
  // One column short of the width, so the line never wraps and the carriage
  // return always goes back to its start.
  const std::size_t columns = terminal_columns(progress_out_);
  // With 80 columns, the text is fitted to 79.
  std::string line = kClearLine + fit_to_columns(status, columns > 1 ? columns - 1 : 1);
  std::fwrite(line.data(), 1, line.size(), progress_out_);
  std::fflush(progress_out_);
  progress_visible_ = true;
  progress_stale_ = false;
}

void TerminalHost::clear_progress() {
  if (!progress_visible_) return;
  std::fputs(kClearLine, progress_out_);
  std::fflush(progress_out_);
  progress_visible_ = false;
}

}  // namespace tovarin::crawl_tool
