#pragma once
// The file descriptors this process has open, from /proc/self/fd: a test
// counts them before and after a piece of work to find one left open.

#include <chrono>
#include <cstddef>

namespace tovarin::test {

// How many descriptors are open now (the one that reads the directory
// aside).
std::size_t open_descriptor_count();

// Waits up to `bound` for the count to come down to `expected` (servers'
// threads close what they accepted a moment after the client has gone);
// the count at the end.
std::size_t open_descriptors_settled(std::size_t expected, std::chrono::milliseconds bound);

}  // namespace tovarin::test
