#pragma once
// What bench/connection_counter.cpp counts for one run of a client, as it
// lies in the file both share (see there).

#include <atomic>

namespace tovarin::bench {

struct ConnectionFigures {
  std::atomic<int> opened{0};   // connections begun to the server
  std::atomic<int> carried{0};  // of those, the ones the client wrote on
  std::atomic<int> open{0};     // open now
  std::atomic<int> peak{0};     // the most open at once
};

static_assert(std::atomic<int>::is_always_lock_free, "the figures are shared between processes");

}  // namespace tovarin::bench
