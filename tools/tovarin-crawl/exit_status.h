#pragma once
// The exit statuses of tovarin-crawl, each failure its own. The help text,
// the README (both languages) and the manual pages (both languages) list
// them; tests/tools/crawl_documents_test.cpp holds each of those to this
// table.

#include <array>

namespace tovarin::crawl_tool {

enum class ExitStatus : int {
  // The crawl ended, whatever its pages brought.
  finished = 0,
  // The listing (standard output) or the report could not be written.
  write_error = 1,
  // A usage error, or a report file that cannot be opened.
  usage = 2,
  // The crawl broke off: memory ran out, or a thread could not be started.
  crawl_failed = 3,
  // libcurl could not be set up: nothing was started.
  no_client = 4,
  // SIGINT (Ctrl-C) or SIGTERM stopped the crawl.
  interrupted = 130,
};

inline constexpr std::array kExitStatuses = {
    ExitStatus::finished,     ExitStatus::write_error, ExitStatus::usage,
    ExitStatus::crawl_failed, ExitStatus::no_client,   ExitStatus::interrupted,
};

constexpr int code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace tovarin::crawl_tool
