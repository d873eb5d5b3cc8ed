#pragma once
// The connections a client program makes to one server on this machine,
// counted inside the client by a preloaded library
// (bench/connection_counter.cpp) rather than by a relay in its way, so that
// a run on loopback is timed as it runs without one.
//
//   tovarin::bench::ConnectionCounter counter("127.0.84.250", 80);
//   counter.reset();
//   run_child(counter.wrap({TOVARIN_CRAWL_BINARY, start}), 600s);
//   const auto seen = counter.figures();   // opened, carried, peak
//
// wrap() puts /usr/bin/env before the program with the variables that name
// the library, the server and the file the figures go to; GNU time may wrap
// the result (env executes the program in its own process). A program that
// is linked statically, or that makes its connections without the C
// library's calls, is not counted (its figures stay 0).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/connection_figures.h"
#include "tests/support/temp_dir.h"

namespace tovarin::bench {

struct CountedConnections {
  int opened = 0;
  int carried = 0;  // opened and written on: those that carried a request
  int peak = 0;     // the most open at once
};

class ConnectionCounter {
 public:
  ConnectionCounter(std::string address, std::uint16_t port)
      : peer_(std::move(address) + ":" + std::to_string(port)), file_((dir_.path() / "figures").string()) {
    reset();
  }

  // Starts the figures afresh, for the next run.
  void reset() const {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file_);
    const ConnectionFigures zero;
    const bool written = ::write(fd, &zero, sizeof zero) == static_cast<ssize_t>(sizeof zero);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + file_);
  }

  // `argv` run with the counting library.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped = {"/usr/bin/env", std::string("LD_PRELOAD=") + TOVARIN_CONNECTION_COUNTER_LIBRARY,
                                        "TOVARIN_BENCH_COUNT_TO=" + file_, "TOVARIN_BENCH_COUNT_PEER=" + peer_};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

  // What the runs since reset() counted (read once they have ended).
  CountedConnections figures() const {
    CountedConnections counted;
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return counted;
    int values[4] = {};
    static_assert(sizeof values == sizeof(ConnectionFigures));
    if (::read(fd, values, sizeof values) == static_cast<ssize_t>(sizeof values)) {
      counted = {values[0], values[1], values[3]};
    }
    ::close(fd);
    return counted;
  }

 private:
  test::TempDir dir_;
  std::string peer_;
  std::string file_;
};

}  // namespace tovarin::bench
