/*
 * Runs the test's handler on each accepted loopback connection, wrapped in a Connection that reads
 * request headers and sends bytes in 100 ms poll slices. Each loop checks the listener's stop flag
 * between slices, so a stop ends every wait within one slice; sent bytes add up in the owner's
 * atomic counter.
 */
#include "tests/support/raw_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovarin::test {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{100};
}  // namespace

RawListener::RawListener(Handler handler, const std::string& address)
    : handler_(std::move(handler)), listener_(address, 0, [this](int fd) {
        Connection connection(*this, fd);
        handler_(connection);
      }) {}

RawListener::~RawListener() { listener_.stop(); }

std::string RawListener::Connection::read_request() {
  std::string request;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 64 * 1024 && Clock::now() < deadline &&
         !stopping()) {
    pollfd pfd{fd_, POLLIN, 0};
    // A poll timeout or failure loops back to check the deadline and the stop flag again; recv
    // returning 0 (the peer closed) or an error ends the read.
    if (::poll(&pfd, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

bool RawListener::Connection::send(std::string_view data) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!data.empty()) {
    if (stopping() || Clock::now() >= deadline) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kSlice.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((pfd.revents & (POLLERR | POLLHUP)) != 0) return false;
    // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE; MSG_DONTWAIT keeps a partial
    // send from blocking past the poll.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    owner_.bytes_sent_ += static_cast<std::size_t>(sent);
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawListener::Connection::wait_until_stopped(std::chrono::milliseconds timeout) {
  return owner_.listener_.wait_until_stopped(timeout);
}

}  // namespace tovarin::test
