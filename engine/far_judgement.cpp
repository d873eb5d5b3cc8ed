/*
 * Sums times per connection kind and turns far for good once the new-connection average reaches
 * kFarCost times the kept one.
 */
#include "engine/far_judgement.h"

namespace tovarin {

bool FarJudgement::time_fetch(bool reused, double seconds) {
  if (!first_timed_) {
    first_timed_ = true;
    return false;
  }
  FetchTimes& times = reused ? kept_ : fresh_;
  ++times.count;
  times.seconds += seconds;
  if (far_ || fresh_.count < kFarSamples || kept_.count < kFarSamples) return false;
  const double fresh = fresh_.seconds / fresh_.count;
  const double kept = kept_.seconds / kept_.count;
  // With new connections averaging 0.3 s and kept ones 0.2 s, 0.3 is not below 0.26, so the server
  // counts as far.
  if (fresh < kFarCost * kept) return false;
  far_ = true;
  return true;
}

}  // namespace tovarin
