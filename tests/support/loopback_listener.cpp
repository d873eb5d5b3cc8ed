/*
 * Socket helpers for the test servers, and the LoopbackListener built on them. The constructor
 * binds through listen_on_loopback, opens a wake pipe, then starts the accept thread. accept_loop
 * polls the listening socket and the pipe, hands each accepted socket to the handler on a Worker
 * thread of its own, and joins finished Workers as new connections arrive. stop() writes one byte
 * to the pipe, which wakes the accept thread and every wait_until_stopped() together; it then
 * joins the accept thread, shuts down sockets still held by handlers, and joins the workers. The
 * mutex guards only each Worker's fd and done; the list itself is changed by the accept thread
 * until it is joined, and by stop() after that.
 */
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tovarin::test {

// Each send that moves at least one byte resets the stall clock. EAGAIN, EWOULDBLOCK, EINTR or a
// zero-byte send waits up to 20 ms for POLLOUT and then tries again; any other error returns
// false. Example: with a stall_limit of 100 ms and a peer that reads nothing, about five 20 ms
// polls pass before false.
bool send_all_bounded(int fd, std::string_view data, const std::function<bool()>& stopping,
                      std::chrono::milliseconds stall_limit) {
  using Clock = std::chrono::steady_clock;
  constexpr int kPollSliceMs = 20;
  auto last_progress = Clock::now();
  while (!data.empty()) {
    if (stopping()) return false;
    // MSG_NOSIGNAL makes a peer that has gone give EPIPE, which returns false below, instead of a
    // SIGPIPE that would end the test process.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      last_progress = Clock::now();
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // The limit counts from the last byte that moved, not from the start, so a slow but steady
    // peer never runs out of time.
    if (Clock::now() - last_progress > stall_limit) return false;
    pollfd out{fd, POLLOUT, 0};
    poll(&out, 1, kPollSliceMs);
  }
  return true;
}
namespace {

using Clock = std::chrono::steady_clock;
// The longest the accept thread and a waiter sleep before looking again.
constexpr int kPollSliceMs = 200;
constexpr int kBacklog = 128;

// address:port as a socket address; false when `address` is no IPv4 address.
bool make_address(const std::string& address, std::uint16_t port, sockaddr_in& sa) {
  // Zeroing the whole struct also clears its sin_zero padding.
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

// A blocking connect: false on refusal, on any other failure, or for an address that does not
// parse.
bool accepts_connections(const std::string& address, std::uint16_t port) {
  sockaddr_in sa;
  if (!make_address(address, port, sa)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the caller can bind the port itself.
std::uint16_t free_port(const std::string& address) {
  sockaddr_in sa;
  if (!make_address(address, 0, sa)) throw std::invalid_argument("not an IPv4 address: " + address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  std::uint16_t port = 0;
  socklen_t length = sizeof sa;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  // port is still 0 here when bind or getsockname failed.
  if (port == 0) throw std::runtime_error("no free port on " + address);
  return port;
}

int listen_on_loopback(const std::string& address, std::uint16_t port, std::uint16_t& bound_port) {
  sockaddr_in addr;
  if (!make_address(address, port, addr) || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument("test servers bind loopback IPv4 addresses only: " + address);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again while connections from an earlier server on it
  // sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error));
  }
  socklen_t length = sizeof addr;
  // Reads back the kernel's choice when port was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

LoopbackListener::LoopbackListener(const std::string& address, std::uint16_t port, Handler handler, bool non_blocking)
    : address_(address), handler_(std::move(handler)), non_blocking_(non_blocking) {
  listen_fd_ = listen_on_loopback(address, port, port_);
  // A throwing constructor runs no destructor, so the listening socket is closed here by hand.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  // The thread starts last, once every member it reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
  stop();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void LoopbackListener::stop() {
  // The exchange makes a second call, such as the destructor's after an explicit stop(), return at
  // once.
  if (stopping_.exchange(true)) return;
  // The byte is never read, so the pipe stays readable for every waiter.
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_pipe_[1], &byte, 1);
  // The accept thread also changes workers_, so it is joined first; after that only this thread
  // touches the list.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const Worker& worker : workers_) {
      // Under the lock, because a worker closes its fd and sets it to -1 under the same lock; a
      // descriptor cannot be closed and reused between this check and the shutdown.
      if (worker.fd >= 0) shutdown(worker.fd, SHUT_RDWR);
    }
  }
  // Joined outside the lock, since each worker takes the lock as it ends.
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
}

bool LoopbackListener::wait_until_stopped(std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  // stopping_ is checked again after each slice; the wake byte ends a poll at once. Example: a
  // timeout of 500 ms sleeps 200, 200 and 100 ms, then returns false.
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), kPollSliceMs)));
  }
  return true;
}

void LoopbackListener::reap_finished_workers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      done = it->done;
    }
    if (done) {
      // done is set as the worker's last step under the lock, so this join waits only for that
      // thread to release it.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackListener::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, kPollSliceMs);
    // Checked again after the poll, so stop()'s wake byte ends the loop instead of leading to
    // another accept.
    if (stopping_) break;
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | (non_blocking_ ? SOCK_NONBLOCK : 0));
    if (fd < 0) continue;
    ++accepted_;
    // Finished workers are joined only when a connection arrives; a quiet listener keeps them
    // until stop().
    reap_finished_workers();
    Worker& worker = workers_.emplace_back();
    worker.fd = fd;
    // The captured reference stays valid: std::list never moves its elements, and a Worker is
    // erased only after its thread is joined.
    worker.thread = std::thread([this, fd, &worker] {
      handler_(fd);
      std::lock_guard lock(mutex_);
      ::close(fd);
      worker.fd = -1;
      worker.done = true;
    });
  }
}

}  // namespace tovarin::test
