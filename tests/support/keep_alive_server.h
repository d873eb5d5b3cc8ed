#pragma once
// A loopback HTTP server that serves several requests per connection, as
// servers that keep connections alive do, and ends its connections in the
// ways such servers end them, as the test chooses (KeepAlivePolicy): an
// HTTP/1.0 server that closes after each answer, "Connection: close" on every
// answer, an idle time-out, a bound on the requests of one connection, or a
// kept connection broken (reset or closed) as a request arrives on it.
//
// Each request is read up to the blank line that ends its headers, recorded
// with the connection that carried it (requests()), and answered with the
// page added for its target, whatever its host (404 for an unknown target):
// the policy's status line version, Content-Type, Content-Length, and a
// Connection header as the policy says. Connections are served on threads of
// their own (LoopbackListener); every wait is bounded and the destructor
// closes every socket.
//
//   tovarin::test::KeepAliveServer server({.idle_timeout = std::chrono::seconds(30)});
//   server.add_page("/", "<a href=\"http://site.test/b\">b</a>");
//   server.add_page("/b", "page b");
//   tovarin::PageFetcher fetcher({.connect_to = {server.connect_to_rule("site.test")}, .proxies = ProxyRules{}});
//   ... fetch http://site.test/ and http://site.test/b ...
//   server.requests()[1].connection   // which connection carried the second
//   server.connection_count()         // connections accepted

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {

// How a KeepAliveServer answers, and when it ends a connection.
struct KeepAlivePolicy {
  enum class Version { http10, http11 };
  // What the server does, once in its life, with the first request that
  // arrives on a connection it kept (a connection's second request or
  // later): it reads the request whole and records it as not answered, then
  enum class Break {
    none,
    reset,  // resets the connection (RST) without a byte of answer
    close,  // closes the connection cleanly without a byte of answer
  };

  // The version of every answer's status line.
  Version version = Version::http11;
  // Whether the server keeps a connection after an answer whose request
  // asked for it: an HTTP/1.1 request without "Connection: close", an
  // HTTP/1.0 one with "Connection: keep-alive". A request that did not ask
  // gets its answer and then the close, as from any server.
  //   HTTP/1.1, kept: answers an HTTP/1.0 request "Connection: keep-alive",
  //     an HTTP/1.1 one nothing; every answer before a close says
  //     "Connection: close".
  //   HTTP/1.1, not kept: every answer says "Connection: close".
  //   HTTP/1.0, kept: every answer on a kept connection says "Connection:
  //     keep-alive", and so does the answer to a request that did not ask,
  //     before its close (so that a client learns it may ask); the answer
  //     before a close for max_requests says nothing.
  //   HTTP/1.0, not kept: no Connection header, a close after each answer.
  bool keep = true;
  // A kept connection on which no request begins for this long after its
  // last answer is closed (counted in closed_when_idle()); a new connection
  // waits this long or KeepAliveServer::kFirstRequestWait, the longer, for
  // its first request.
  std::chrono::milliseconds idle_timeout{10000};
  // The Nth answer of a connection says "Connection: close" and ends it, as
  // nginx's keepalive_requests; 0: no bound.
  std::size_t max_requests = 0;
  Break break_once = Break::none;
};

// One request as the server received it.
struct ServedRequest {
  // 1 for the first connection the server began to serve, 2 for the next, ...
  std::size_t connection = 0;
  std::size_t position = 0;    // 0 for its connection's first request, 1 for the second, ...
  std::string bytes;           // exactly as received, up to and with the blank line
  bool answered = true;        // false: the policy's break took it
};

class KeepAliveServer {
 public:
  // Bounds of one request: its bytes, and the time from its first byte to
  // the blank line.
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};
  static constexpr std::chrono::milliseconds kFirstRequestWait{10000};

  // Listens on `address` (in 127.0.0.0/8) and `port` (0: a free one);
  // throws as LoopbackListener does when it cannot.
  explicit KeepAliveServer(KeepAlivePolicy policy = {}, const std::string& address = "127.0.0.1",
                           std::uint16_t port = 0);
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const std::string& address() const { return listener_.address(); }
  // Connect-to rule sending fetches of host:host_port to this server.
  std::string connect_to_rule(const std::string& host, std::uint16_t host_port = 80) const;

  // Pages may be added and the policy changed while the server runs; the
  // policy in force when a request arrives decides about that request.
  void add_page(const std::string& target, const std::string& body, const std::string& content_type = "text/html");
  void set_policy(const KeepAlivePolicy& policy);

  // Every request received, in arrival order (a copy).
  std::vector<ServedRequest> requests() const;
  // Connections accepted, those that sent nothing included.
  std::size_t connection_count() const;
  // Connections open now (accepted and not yet ended).
  std::size_t open_connections() const;
  // Connections the client ended (a close or a reset) while the server
  // waited for a request on them.
  std::size_t closed_by_client() const;
  // Connections the server closed for the idle time-out.
  std::size_t closed_when_idle() const;
  // Waits until no connection is open or `timeout` passed; whether none is.
  bool wait_until_none_open(std::chrono::milliseconds timeout) const;

 private:
  enum class Wait { request, client_closed, idle, stopped, broken };
  void serve(int fd);
  // Reads the next request into `request`, taking bytes from `pending`
  // first and leaving there what follows it.
  Wait read_request(int fd, std::string& pending, std::string& request, std::chrono::milliseconds idle) const;
  bool send_all(int fd, const std::string& bytes) const;
  // Ends a connection with our close, letting the client close first (for
  // at most a moment) so that no unread byte turns it into a reset.
  void close_cleanly(int fd) const;
  std::string answer_for(const std::string& request, const KeepAlivePolicy& policy, bool kept) const;
  bool stopping() const { return listener_.stopping(); }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  KeepAlivePolicy policy_;
  bool broke_ = false;  // the policy's break has been spent
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // target -> (content type, body)
  std::vector<ServedRequest> requests_;
  std::size_t started_ = 0;  // connections whose handler has started
  std::size_t ended_ = 0;    // connections whose handler has returned
  std::size_t closed_by_client_ = 0;
  std::size_t closed_when_idle_ = 0;
  LoopbackListener listener_;  // last: its threads use the members above
};

// Whether a raw request asks to keep its connection: an HTTP/1.1 request
// without "Connection: close", an HTTP/1.0 one with "Connection: keep-alive"
// (ASCII case ignored in names and values).
bool asks_to_keep(const std::string& raw_request);

}  // namespace tovarin::test
