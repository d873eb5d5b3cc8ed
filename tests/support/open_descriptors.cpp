/*
 * Counts this process's open descriptors by listing /proc/self/fd, and polls that count every 20
 * ms until it falls to an expected value or a time bound runs out.
 */
#include "tests/support/open_descriptors.h"

#include <filesystem>
#include <thread>

namespace tovarin::test {

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  // The iterator's own descriptor was open while it counted.
  return count - 1;
}

std::size_t open_descriptors_settled(std::size_t expected, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::size_t count = open_descriptor_count();
  // Only a count above `expected` keeps waiting; one at or below it returns at once.
  while (count > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = open_descriptor_count();
  }
  return count;
}

}  // namespace tovarin::test
