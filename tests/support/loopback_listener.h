#pragma once
// The listening core of the test servers: a TCP listener on a loopback IPv4
// address (127.0.0.0/8) whose accept thread hands each connection to a
// handler running on a thread of its own.
//
//   tovarin::test::LoopbackListener listener("127.0.0.1", 0, [&](int fd) {
//     ... read and write fd, polling in short slices, until done or
//     listener.stopping() ...
//   });
//   ... connect to listener.port() ...
//   listener.stop();   // or let the destructor do it
//
// Contract:
// - The constructor binds and listens before it returns (port 0: a free port,
//   read back with port()); it throws std::invalid_argument for an address
//   outside 127.0.0.0/8 and std::runtime_error when it cannot listen.
// - The handler gets the connected socket and must not close it: the listener
//   closes it once the handler returns. With `non_blocking` the socket is
//   non-blocking (O_NONBLOCK), else blocking.
// - stop() (also run by the destructor, and safe to call twice) raises
//   stopping(), wakes every wait_until_stopped() at once, stops accepting,
//   shuts down the sockets of the handlers still running, so that one blocked
//   in a read or a send returns, and joins every thread. Handlers must watch
//   stopping() or wait in bounded slices; then stop() returns promptly.
// - An owner whose handler uses the owner's own members calls stop() first in
//   its destructor, before those members go.
// - Handlers that have finished are joined as new connections arrive, so a
//   long run of connections keeps few threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tovarin::test {

// Whether something accepts TCP connections on address:port right now.
bool accepts_connections(const std::string& address, std::uint16_t port);

// A TCP port on `address` that nothing listens on at the moment of asking
// (the kernel's choice for a bind to port 0); throws std::runtime_error when
// none can be had.
std::uint16_t free_port(const std::string& address);

// A non-blocking TCP socket listening on `address` (in 127.0.0.0/8) and
// `port` (0: a free one), which `bound_port` gets; throws
// std::invalid_argument for another address and std::runtime_error when it
// cannot listen.
int listen_on_loopback(const std::string& address, std::uint16_t port, std::uint16_t& bound_port);

// Sends every byte of `data` on `fd` (blocking or not) unless the peer goes,
// `stopping()` turns true, or no byte moves for `stall_limit`; whether all
// were sent. For the test servers' answers.
bool send_all_bounded(int fd, std::string_view data, const std::function<bool()>& stopping,
                      std::chrono::milliseconds stall_limit);

class LoopbackListener {
 public:
  using Handler = std::function<void(int fd)>;

  LoopbackListener(const std::string& address, std::uint16_t port, Handler handler, bool non_blocking = false);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_; }

  void stop();
  bool stopping() const { return stopping_; }
  // Sleeps until stop() or until `timeout` passes; whether the listener stops.
  bool wait_until_stopped(std::chrono::milliseconds timeout) const;

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;  // -1 once the handler has returned and the socket is closed
    bool done = false;
  };

  void accept_loop();
  void reap_finished_workers();

  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  Handler handler_;
  bool non_blocking_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;           // guards every Worker's fd and done
  std::list<Worker> workers_;  // changed only by the accept thread and stop()
  std::thread acceptor_;
};

}  // namespace tovarin::test
