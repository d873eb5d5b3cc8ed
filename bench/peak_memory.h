#pragma once
// A child program's peak memory, measured by GNU time (/usr/bin/time) around
// it. The rusage that wait4 reports for a child this process starts itself
// cannot be used: a child starts as a copy of this process, and the kernel
// keeps this process's resident size as the child's, so a benchmark holding a
// large page or a whole site would measure itself. GNU time's own child
// starts from GNU time's small memory, and GNU time reports that child's peak
// alone.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tovarin::bench {

struct MeasuredRun {
  test::ChildResult result;  // of GNU time, which ends as the program did
  long peak_kib = -1;        // the program's max RSS; -1 when not reported
};

class PeakMemoryRunner {
 public:
  // Runs argv (argv[0] a path) to its end, bounded by `timeout`.
  MeasuredRun run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    const std::string report = (scratch_.path() / "peak").string();
    std::vector<std::string> wrapped = {"/usr/bin/time", "-f", "%M", "-o", report};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    MeasuredRun run{test::run_child(wrapped, timeout)};
    // The figure is the last line; a line about a signal may come before it.
    const std::vector<std::string> lines = test::file_lines(report);
    if (!lines.empty()) run.peak_kib = std::strtol(lines.back().c_str(), nullptr, 10);
    return run;
  }

 private:
  test::TempDir scratch_;
};

}  // namespace tovarin::bench
