/*
 * Serves each accepted socket on a listener thread in serve(), which loops: read_request takes the
 * next request, the request is recorded under mutex_, and then either the policy's break ends the
 * connection or answer_for's reply is sent and the connection is kept or closed. serve copies the
 * policy under the lock before each request, so set_policy applies to the next request on every
 * connection. Every field except the listener shares mutex_. changed_ is notified whenever a
 * request is recorded or a handler ends. Every wait is cut into kPollSliceMs polls, so the
 * listener's stop is seen within about one slice.
 */
#include "tests/support/keep_alive_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/scripted_server.h"

namespace tovarin::test {
namespace {

using Clock = std::chrono::steady_clock;
// Each poll waits at most this long, so stopping() is rechecked this often even while a long idle
// or linger deadline runs.
constexpr int kPollSliceMs = 20;
// A client that takes no more bytes for this long is given up.
constexpr std::chrono::seconds kSendStallLimit{30};
// After our close, how long the client gets to close its side first.
constexpr std::chrono::milliseconds kLingerForClient{2000};

// ASCII only and independent of locale; any byte outside A–Z passes through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), lower);
  return text;
}

// Whether a Connection header of the raw request names `token`.
bool connection_names(const std::string& raw, const std::string& token) {
  for (const std::string& line : header_lines(raw, "Connection")) {
    // Each line holds its header name, so the value starts after the first colon. The value is
    // lowered, split on commas and trimmed of spaces and tabs, and each item must equal `token`
    // exactly.
    const std::string value = lowered(line.substr(line.find(':') + 1));
    std::size_t start = 0;
    // `<=` makes the loop also check the empty item after a trailing comma. An empty value still
    // yields one empty item, and the loop ends once start passes the last comma.
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string item = value.substr(start, end - start);
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      if (item == token) return true;
      start = end + 1;
    }
  }
  return false;
}

// Only the last eight characters of the request line are compared, case sensitive. "GET /
// HTTP/1.1" counts as 1.1; "HTTP/1.0", a lower-case version or no version at all counts as older.
bool http11_request(const std::string& raw) {
  const std::string line = raw.substr(0, raw.find("\r\n"));
  return line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0;
}

}  // namespace

// Examples: "GET / HTTP/1.1" with no Connection header gives true. "GET / HTTP/1.0" with
// "Connection: Keep-Alive" gives true, since the value is lowered. "GET / HTTP/1.1" with
// "Connection: keep-alive, close" gives false.
bool asks_to_keep(const std::string& raw_request) {
  if (http11_request(raw_request)) return !connection_names(raw_request, "close");
  return connection_names(raw_request, "keep-alive");
}

KeepAliveServer::KeepAliveServer(KeepAlivePolicy policy, const std::string& address, std::uint16_t port)
    : policy_(policy), listener_(address, port, [this](int fd) { serve(fd); }, /*non_blocking=*/true) {}

// Stopping the listener makes stopping() true, so read, send and linger loops return within a poll
// slice. The notify wakes callers of wait_until_none_open.
KeepAliveServer::~KeepAliveServer() {
  listener_.stop();
  changed_.notify_all();
}

std::string KeepAliveServer::connect_to_rule(const std::string& host, std::uint16_t host_port) const {
  return host + ":" + std::to_string(host_port) + ":" + address() + ":" + std::to_string(port());
}

void KeepAliveServer::add_page(const std::string& target, const std::string& body, const std::string& content_type) {
  std::lock_guard lock(mutex_);
  pages_[target] = {content_type, body};
}

void KeepAliveServer::set_policy(const KeepAlivePolicy& policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
  // Clearing broke_ lets the new policy's break_once fire once more, even if an earlier policy
  // already spent its break.
  broke_ = false;
}

std::vector<ServedRequest> KeepAliveServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t KeepAliveServer::connection_count() const { return listener_.accepted(); }

std::size_t KeepAliveServer::open_connections() const {
  std::lock_guard lock(mutex_);
  // accepted() counts from the accept, so a connection whose handler has not yet begun still
  // counts as open.
  return listener_.accepted() - ended_;
}

std::size_t KeepAliveServer::closed_by_client() const {
  std::lock_guard lock(mutex_);
  return closed_by_client_;
}

std::size_t KeepAliveServer::closed_when_idle() const {
  std::lock_guard lock(mutex_);
  return closed_when_idle_;
}

bool KeepAliveServer::wait_until_none_open(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counted from the accept on, so that a connection whose handler has not
  // started yet counts as open; each handler's end wakes this wait.
  return changed_.wait_for(lock, timeout, [&] { return listener_.accepted() == ended_; });
}

std::string KeepAliveServer::answer_for(const std::string& request, const KeepAlivePolicy& policy,
                                        bool kept) const {
  // The page is looked up under the lock and copied out; the answer is built from the copies after
  // the lock is released.
  int status = 404;
  std::string content_type = "text/plain";
  std::string body = "not found";
  {
    std::lock_guard lock(mutex_);
    auto found = pages_.find(request_target(request));
    if (found != pages_.end()) {
      status = 200;
      content_type = found->second.first;
      body = found->second.second;
    }
  }
  const bool http11 = policy.version == KeepAlivePolicy::Version::http11;
  std::string out = std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") +
                    (status == 200 ? "200 OK" : "404 Not Found") + "\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // With an HTTP/1.1 status line, a kept answer names keep-alive only to an HTTP/1.0 request,
  // because HTTP/1.1 keeps by default; every answer that is followed by a close says "Connection:
  // close".
  if (http11) {
    if (!kept) {
      out += "Connection: close\r\n";
    } else if (!http11_request(request)) {
      out += "Connection: keep-alive\r\n";
    }
  } else if (kept || (policy.keep && !asks_to_keep(request))) {
    out += "Connection: keep-alive\r\n";
  }
  return out + "\r\n" + body;
}

KeepAliveServer::Wait KeepAliveServer::read_request(int fd, std::string& pending, std::string& request,
                                                    std::chrono::milliseconds idle) const {
  // The idle deadline counts only while pending is empty. request_end starts at the first byte, or
  // at the call if pending already holds part of a request. Pipelined bytes left by the previous
  // call are parsed before any poll.
  const auto idle_end = Clock::now() + idle;
  auto request_end = Clock::time_point::max();
  if (!pending.empty()) request_end = Clock::now() + kRequestTimeout;
  char buffer[4096];
  for (;;) {
    const std::size_t blank = pending.find("\r\n\r\n");
    if (blank != std::string::npos) {
      request = pending.substr(0, blank + 4);
      pending.erase(0, blank + 4);
      return Wait::request;
    }
    if (stopping()) return Wait::stopped;
    const auto now = Clock::now();
    if (pending.empty() && now >= idle_end) return Wait::idle;
    // A request that does not end within its bounds ends the connection.
    if (now >= request_end || pending.size() > kMaxRequestBytes) return Wait::broken;
    pollfd in{fd, POLLIN, 0};
    const auto until = pending.empty() ? idle_end : request_end;
    // The +1 keeps poll from waking just short of the deadline and spinning, and the slice caps
    // it. Example: 7.4 ms left truncates to 7 and polls 8 ms; 500 ms left polls 20 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // A poll time-out or error loops back, so deadlines and stopping() are rechecked before any
    // recv.
    if (poll(&in, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs))) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // An end or error with nothing pending is the client's close; one in the middle of a request
    // is a broken request.
    if (got == 0) return pending.empty() ? Wait::client_closed : Wait::broken;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return pending.empty() ? Wait::client_closed : Wait::broken;
    }
    // The first byte starts the request's kRequestTimeout clock.
    if (pending.empty()) request_end = Clock::now() + kRequestTimeout;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

bool KeepAliveServer::send_all(int fd, const std::string& bytes) const {
  return send_all_bounded(fd, bytes, [this] { return stopping(); }, kSendStallLimit);
}

void KeepAliveServer::close_cleanly(int fd) const {
  // The half-close sends our FIN while the socket stays readable. Whatever the client still sends
  // is read and dropped until it closes, an error comes, kLingerForClient passes or the server
  // stops.
  shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + kLingerForClient;
  char buffer[4096];
  while (!stopping() && Clock::now() < end) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, kPollSliceMs) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
}

void KeepAliveServer::serve(int fd) {
  std::size_t connection = 0;
  KeepAlivePolicy policy;
  {
    std::lock_guard lock(mutex_);
    // Numbers follow the order in which handlers start. The policy copied here only sets the first
    // request's idle wait.
    connection = ++started_;
    policy = policy_;
  }
  // Whatever ends the connection, it no longer counts as open once this
  // returns (the listener closes the socket right after).
  struct Ended {
    // A guard, so that every return path below, the early ones included, counts the end and wakes
    // waiters.
    KeepAliveServer& server;
    ~Ended() {
      {
        std::lock_guard lock(server.mutex_);
        ++server.ended_;
      }
      server.changed_.notify_all();
    }
  } ended{*this};

  std::string pending;
  for (std::size_t position = 0;; ++position) {
    std::string request;
    const Wait wait = read_request(
        fd, pending, request, position == 0 ? std::max(policy.idle_timeout, kFirstRequestWait) : policy.idle_timeout);
    if (wait == Wait::client_closed) {
      std::lock_guard lock(mutex_);
      ++closed_by_client_;
      return;
    }
    if (wait == Wait::idle) {
      {
        std::lock_guard lock(mutex_);
        ++closed_when_idle_;
      }
      close_cleanly(fd);
      return;
    }
    // When stopped or broken, the handler returns without counting a cause; the listener closes
    // the socket.
    if (wait != Wait::request) return;

    bool break_it = false;
    {
      std::lock_guard lock(mutex_);
      policy = policy_;
      // The break only takes a request at position 1 or later, on a kept connection. broke_ is
      // shared by all connections, so it fires once per server until set_policy.
      break_it = position > 0 && policy.break_once != KeepAlivePolicy::Break::none && !broke_;
      if (break_it) broke_ = true;
      requests_.push_back({connection, position, request, !break_it});
    }
    changed_.notify_all();
    if (break_it) {
      if (policy.break_once == KeepAlivePolicy::Break::reset) {
        // SO_LINGER with a zero time makes the listener's coming close send RST instead of FIN.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        close_cleanly(fd);
      }
      return;
    }
    // Example: with max_requests 2, position 0 gives 1 >= 2, false, so the connection is kept;
    // position 1 gives 2 >= 2, so that answer closes.
    const bool last_allowed = policy.max_requests != 0 && position + 1 >= policy.max_requests;
    const bool kept = policy.keep && asks_to_keep(request) && !last_allowed;
    // When a send fails, from a stall or a stop, the handler returns without a clean close.
    if (!send_all(fd, answer_for(request, policy, kept))) return;
    if (!kept) {
      close_cleanly(fd);
      return;
    }
  }
}

}  // namespace tovarin::test
