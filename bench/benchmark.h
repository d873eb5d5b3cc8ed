#pragma once
// What every benchmark measures and prints with: the clock, the order of the
// clients within a round, the spread of a figure over the rounds (least,
// median, greatest) and its summary line, and a main that reports a failed
// set-up. Figures are taken per round (ratios within the round that measured
// both sides), so that a machine slowed by others for a while moves a round's
// figures together rather than the comparison.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace tovarin::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The client that takes turn `turn` (from 0) of round `round` (from 1) among
// `count` clients: forward in odd rounds, backward in even ones, so that no
// client always runs right after another.
inline std::size_t client_in_turn(int round, std::size_t turn, std::size_t count) {
  return round % 2 == 1 ? turn : count - 1 - turn;
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// The spread of `values`; all zero when there are none. The median of an
// even count is the mean of the middle two.
inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

inline double median(std::vector<double> values) { return spread_of(std::move(values)).median; }

// A summary line: "  LABEL min A  median B  max C  NOTE", the label padded
// to `label_width`, each figure printed with `figure` (the printf format of
// one double and what follows it, such as "%8.2f" or "%6.2f s").
inline void print_spread(const char* label, int label_width, const Spread& s, const char* figure,
                         const char* note = "") {
  const auto text = [figure](double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, figure, value);
    return std::string(buffer);
  };
  std::printf("  %-*s min %s  median %s  max %s%s%s\n", label_width, label, text(s.min).c_str(),
              text(s.median).c_str(), text(s.max).c_str(), *note != '\0' ? "  " : "", note);
}

// main(argc, argv) of a benchmark whose body is `benchmark_main`: test
// support's helpers throw std::runtime_error when they cannot do their work
// (a server that does not start), and the benchmark then ends with the
// reason on standard error and status 1.
inline int run_benchmark(int (*benchmark_main)(int, char**), int argc, char** argv) {
  try {
    return benchmark_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "benchmark", e.what());
    return 1;
  }
}

}  // namespace tovarin::bench
