#pragma once
// The spread of a benchmark's figures over its rounds: least, median and
// greatest. Figures are taken per round (ratios within the round that
// measured both sides), so that a machine slowed by others for a while moves
// a round's figures together rather than the comparison.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tovarin::bench {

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

}  // namespace tovarin::bench
