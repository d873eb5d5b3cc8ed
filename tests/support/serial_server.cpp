#include "tests/support/serial_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tests/support/keep_alive_server.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scripted_server.h"

namespace tovarin::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr int kPollSliceMs = 20;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr milliseconds kRequestTimeout{5000};
constexpr milliseconds kSendStallLimit{10000};

bool http11_request(const std::string& raw) {
  const std::string line = raw.substr(0, raw.find("\r\n"));
  return line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0;
}

}  // namespace

SerialServer::SerialServer(Options options, const std::string& address) : options_(options), address_(address) {
  listen_fd_ = listen_on_loopback(address, 0, port_);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { run(); });
}

SerialServer::~SerialServer() {
  stopping_ = true;
  // Never read: the pipe stays readable for every wait of the thread.
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void SerialServer::add_page(const std::string& target, const std::string& body) {
  std::lock_guard lock(mutex_);
  pages_[target] = body;
}

std::vector<std::string> SerialServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t SerialServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::chrono::milliseconds SerialServer::longest_idle_while_waiting() const {
  std::lock_guard lock(mutex_);
  return longest_;
}

std::size_t SerialServer::stalls() const {
  std::lock_guard lock(mutex_);
  return stalls_;
}

void SerialServer::run() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0 || stopping_ || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    serve(fd);
    ::close(fd);
  }
}

bool SerialServer::backlog_waiting() const {
  pollfd listening{listen_fd_, POLLIN, 0};
  return poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) != 0;
}

SerialServer::Wait SerialServer::wait_idle(int fd) {
  const auto end = Clock::now() + options_.idle_limit;
  // A connection in the backlog stays there until accepted, so once seen
  // it waits for the rest of this idle time.
  std::optional<Clock::time_point> backlog_since;
  auto record = [&](Clock::time_point now, bool stall) {
    std::lock_guard lock(mutex_);
    if (backlog_since) longest_ = std::max(longest_, std::chrono::duration_cast<milliseconds>(now - *backlog_since));
    if (stall) ++stalls_;
  };
  for (;;) {
    const auto now = Clock::now();
    if (stopping_) return Wait::ended;
    if (!backlog_since && backlog_waiting()) backlog_since = now;
    if (backlog_since && now - *backlog_since >= kWaitingIdleLimit) {
      record(now, true);
      return Wait::given_up;
    }
    if (now >= end) {
      record(now, false);
      return Wait::given_up;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, kPollSliceMs) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      record(Clock::now(), false);
      return Wait::request;
    }
  }
}

bool SerialServer::send_all(int fd, const std::string& bytes) const {
  return send_all_bounded(fd, bytes, [this] { return stopping_.load(); }, kSendStallLimit);
}

std::string SerialServer::answer_for(const std::string& request) const {
  std::string status = "404 Not Found";
  std::string body = "not found";
  {
    std::lock_guard lock(mutex_);
    auto found = pages_.find(request_target(request));
    if (found != pages_.end()) {
      status = "200 OK";
      body = found->second;
    }
  }
  std::string head = (options_.keep_alive ? "HTTP/1.1 " : "HTTP/1.0 ") + status +
                     "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (options_.keep_alive) {
    if (!asks_to_keep(request)) {
      head += "Connection: close\r\n";
    } else if (!http11_request(request)) {
      head += "Connection: keep-alive\r\n";
    }
  }
  return head + "\r\n" + body;
}

void SerialServer::serve(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // The next request: its first byte is waited for as idle time, the rest
    // within kRequestTimeout.
    std::size_t blank = std::string::npos;
    auto request_end = Clock::time_point::max();
    while ((blank = pending.find("\r\n\r\n")) == std::string::npos) {
      if (stopping_ || pending.size() > kMaxRequestBytes || Clock::now() >= request_end) return;
      if (pending.empty()) {
        if (wait_idle(fd) != Wait::request) return;
      } else {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, kPollSliceMs) <= 0) continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) return;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      if (pending.empty()) request_end = Clock::now() + kRequestTimeout;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string request = pending.substr(0, blank + 4);
    pending.erase(0, blank + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!send_all(fd, answer_for(request))) return;
    if (options_.keep_alive && asks_to_keep(request)) continue;
    // Our close, at once, as a server that serves the next connection does:
    // the answer goes out before the end, and no byte the client sent is
    // left unread (which would turn the close into a reset).
    shutdown(fd, SHUT_WR);
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
}

}  // namespace tovarin::test
