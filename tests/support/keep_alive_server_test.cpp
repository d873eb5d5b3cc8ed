// The keep-alive server and the one-connection-at-a-time server, seen from a
// plain socket client: the crawl tests of kept connections build on what
// they record (which connection carried each request, how long a server sat
// on an idle connection while another waited) and on the ways they end a
// connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/keep_alive_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/serial_server.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;
using Version = KeepAlivePolicy::Version;
using Break = KeepAlivePolicy::Break;

// A connected client socket with 10 s bounds on its reads and writes.
class Client {
 public:
  // The 10 s SO_RCVTIMEO and SO_SNDTIMEO make a blocking recv or send fail with EAGAIN instead of
  // hanging the test. A failed connect shows only through connected().
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval bound{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send_all(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short write
    // counts as failure.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One answer, its body framed by its Content-Length; "" when the
  // connection ends (or 10 s pass) before the whole answer came.
  std::string read_answer() {
    // buffer_ keeps any bytes past this answer for the next call; that is how two pipelined
    // answers are split apart.
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return {};
    }
    const std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    const std::vector<std::string> length = header_lines(buffer_.substr(0, head_end), "Content-Length");
    // A missing or repeated Content-Length gives "".
    if (length.size() != 1) return {};
    // substr(15) skips "Content-Length:", and stoul skips the space. Example: "Content-Length: 6"
    // gives 6, so total is head_end + 6.
    const std::size_t total = head_end + std::stoul(length.front().substr(15));
    while (buffer_.size() < total) {
      if (!read_more()) return {};
    }
    std::string answer = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return answer;
  }
  // How the connection goes on from here: "closed" (an orderly end),
  // "reset", "bytes" (the server sent more) or "open" (nothing for 10 s).
  std::string what_follows() {
    // Bytes already buffered mean the server sent more than the answers read.
    if (!buffer_.empty()) return "bytes";
    char byte;
    const ssize_t got = recv(fd_, &byte, 1, 0);
    if (got == 1) return "bytes";
    if (got == 0) return "closed";
    // Any other error, above all EAGAIN from the 10 s receive bound, reads as "open", so that
    // result costs a 10 s wait.
    return errno == ECONNRESET ? "reset" : "open";
  }

 private:
  bool read_more() {
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string connection_header(const std::string& answer) {
  // Only the head up to its last header's CRLF is searched; the first Connection line is returned,
  // or "".
  const std::vector<std::string> lines = header_lines(answer.substr(0, answer.find("\r\n\r\n") + 2), "Connection");
  return lines.empty() ? "" : lines.front();
}
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// An HTTP/1.0 request that asks to keep, so the server must name keep-alive for it under either
// status version.
constexpr const char* kAskingRequest = "GET /a HTTP/1.0\r\nHost: site.test\r\nConnection: keep-alive\r\n\r\n";

TEST(KeepAliveServerTest, KeepsAConnectionOnlyForRequestsThatAskAndRecordsWhichCarriedEach) {
  KeepAliveServer server;
  server.add_page("/a", "page a");
  server.add_page("/b", "page b");
  const std::string plain = "GET /a HTTP/1.0\r\nHost: site.test\r\n\r\n";
  {
    Client once(server.port());
    ASSERT_TRUE(once.send_all(plain));
    const std::string answer = once.read_answer();
    // The default policy answers in HTTP/1.1. The plain HTTP/1.0 request did not ask, so the
    // answer says close and the connection ends.
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\nConnection: close\r\n\r\npage a");
    EXPECT_EQ(once.what_follows(), "closed");
  }
  const std::string http11 = "GET /b HTTP/1.1\r\nHost: site.test\r\n\r\n";
  const std::string closing = "GET /missing HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n";
  {
    Client kept(server.port());
    ASSERT_TRUE(kept.send_all(kAskingRequest));
    const std::string first = kept.read_answer();
    EXPECT_EQ(connection_header(first), "Connection: keep-alive");
    EXPECT_EQ(body_of(first), "page a");
    // Two requests in one write come back as two answers, in order.
    ASSERT_TRUE(kept.send_all(http11 + closing));
    const std::string second = kept.read_answer();
    EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
    // A kept answer to an HTTP/1.1 request carries no Connection header.
    EXPECT_EQ(connection_header(second), "");
    EXPECT_EQ(body_of(second), "page b");
    const std::string third = kept.read_answer();
    // "/missing" was never added, and the request's "Connection: close" ends the connection after
    // this answer.
    EXPECT_EQ(status_line(third), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(connection_header(third), "Connection: close");
    EXPECT_EQ(kept.what_follows(), "closed");
  }

  const std::vector<ServedRequest> log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  const std::vector<std::string> bytes = {plain, kAskingRequest, http11, closing};
  // Connection numbers count handlers started, and positions count within each connection.
  const std::vector<std::size_t> connections = {1, 2, 2, 2};
  const std::vector<std::size_t> positions = {0, 0, 1, 2};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].bytes, bytes[i]) << i;
    EXPECT_EQ(log[i].connection, connections[i]) << i;
    EXPECT_EQ(log[i].position, positions[i]) << i;
    EXPECT_TRUE(log[i].answered) << i;
  }
  EXPECT_EQ(server.connection_count(), 2u);
  // Both clients were closed at the end of their scopes, so every handler ends.
  EXPECT_TRUE(server.wait_until_none_open(10s));
}

// A client that asks every time sends up to three requests on one
// connection: what each policy answers, and how the connection ends.
TEST(KeepAliveServerTest, EndsConnectionsAsItsPolicySays) {
  struct Case {
    const char* name;
    KeepAlivePolicy policy;
    std::vector<std::string> connection_headers;  // of each answer that comes
    std::string status_version;
    std::string then;  // what follows the last answer
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 server without keep-alive", {.version = Version::http10, .keep = false}, {""}, "HTTP/1.0", "closed"},
      {"HTTP/1.0 server with keep-alive",
       {.version = Version::http10},
       {"Connection: keep-alive", "Connection: keep-alive", "Connection: keep-alive"},
       "HTTP/1.0",
       "open"},
      {"Connection: close on every answer", {.keep = false}, {"Connection: close"}, "HTTP/1.1", "closed"},
      {"kept",
       {},
       {"Connection: keep-alive", "Connection: keep-alive", "Connection: keep-alive"},
       "HTTP/1.1",
       "open"},
      {"two requests a connection",
       {.max_requests = 2},
       {"Connection: keep-alive", "Connection: close"},
       "HTTP/1.1",
       "closed"},
      {"idle time-out", {.idle_timeout = 200ms}, {"Connection: keep-alive"}, "HTTP/1.1", "closed"},
      {"reset once", {.break_once = Break::reset}, {"Connection: keep-alive"}, "HTTP/1.1", "reset"},
      {"closed once", {.break_once = Break::close}, {"Connection: keep-alive"}, "HTTP/1.1", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server(c.policy);
    server.add_page("/a", "page a");
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // Only the idle case sets a limit below 1 s. The default 10 s never expires during a case, so
    // exactly that case expects one idle close.
    const bool idle = c.policy.idle_timeout < 1s;
    for (std::size_t i = 0; i < c.connection_headers.size(); ++i) {
      ASSERT_TRUE(client.send_all(kAskingRequest));
      const std::string answer = client.read_answer();
      EXPECT_EQ(status_line(answer), c.status_version + " 200 OK") << i;
      EXPECT_EQ(connection_header(answer), c.connection_headers[i]) << i;
      EXPECT_EQ(body_of(answer), "page a") << i;
    }
    const bool breaks = c.policy.break_once != Break::none;
    // The next request is position 1, which the break takes without an answer, so nothing is read.
    if (breaks) {
      ASSERT_TRUE(client.send_all(kAskingRequest));
    } else if (c.then == "open") {
      // Still served: one more answer on the same connection.
      ASSERT_TRUE(client.send_all(kAskingRequest));
      EXPECT_EQ(body_of(client.read_answer()), "page a");
    }
    if (c.then != "open") {
      EXPECT_EQ(client.what_follows(), c.then);
    }
    EXPECT_EQ(server.closed_when_idle(), idle ? 1u : 0u);
    const std::vector<ServedRequest> log = server.requests();
    // Example: "two requests a connection" logs 2 requests. "reset once" logs 1 + 1, and the
    // second is unanswered.
    const std::size_t sent = c.connection_headers.size() + (breaks || c.then == "open" ? 1 : 0);
    ASSERT_EQ(log.size(), sent);
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].connection, 1u);
      EXPECT_EQ(log[i].position, i);
      // In break cases only the last logged request is unanswered.
      EXPECT_EQ(log[i].answered, !(breaks && i + 1 == log.size())) << i;
    }
    if (breaks) {
      // Once: a second connection is served whole.
      Client again(server.port());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(again.send_all(kAskingRequest));
        EXPECT_EQ(body_of(again.read_answer()), "page a") << i;
      }
      EXPECT_EQ(server.requests().back().connection, 2u);
    }
  }
}

TEST(KeepAliveServerTest, CountsConnectionsTheClientCloses) {
  // The 60 s limit keeps the server from closing either connection for idleness while the test
  // runs.
  KeepAliveServer server({.idle_timeout = 60s});
  server.add_page("/a", "page a");
  {
    // The silent client is accepted and sends nothing. Both clients close at the end of the scope,
    // so both count as closed by the client.
    Client silent(server.port());
    Client used(server.port());
    ASSERT_TRUE(used.send_all(kAskingRequest));
    EXPECT_EQ(body_of(used.read_answer()), "page a");
  }
  EXPECT_TRUE(server.wait_until_none_open(10s));
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.closed_by_client(), 2u);
  EXPECT_EQ(server.closed_when_idle(), 0u);
}

// Waits (at most 10 s) until the server has taken `count` connections.
bool wait_for_connections(const SerialServer& server, std::size_t count) {
  // Polls every 10 ms, at most 1000 times: about 10 s.
  for (int i = 0; i < 1000 && server.connection_count() < count; ++i) std::this_thread::sleep_for(10ms);
  return server.connection_count() >= count;
}

TEST(SerialServerTest, ServesOneConnectionAtATimeAndMeasuresTheWaitOfTheNext) {
  SerialServer server({});
  server.add_page("/a", "page a");
  server.add_page("/b", "page b");
  Client first(server.port());
  // Waiting for the first connection to be taken makes sure it is accepted before the second one
  // connects.
  ASSERT_TRUE(wait_for_connections(server, 1));
  Client second(server.port());
  ASSERT_TRUE(second.send_all("GET /b HTTP/1.0\r\n\r\n"));
  // The first connection holds the server, idle, while the second waits.
  std::this_thread::sleep_for(300ms);
  // The first request is sent only after the sleep, though the second client's request was sent
  // before it.
  ASSERT_TRUE(first.send_all("GET /a HTTP/1.0\r\n\r\n"));
  const std::string answer = first.read_answer();
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\npage a");
  EXPECT_EQ(first.what_follows(), "closed");
  EXPECT_EQ(body_of(second.read_answer()), "page b");
  // Served in the order accepted, though the second request came first.
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_target(requests[0]), "/a");
  EXPECT_EQ(request_target(requests[1]), "/b");
  // The 200 ms bound leaves 100 ms of slack under the 300 ms sleep.
  EXPECT_GE(server.longest_idle_while_waiting(), 200ms);
  EXPECT_LT(server.longest_idle_while_waiting(), SerialServer::kWaitingIdleLimit);
  EXPECT_EQ(server.stalls(), 0u);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(SerialServerTest, KeepsAConnectionUntilItIdlesWhileAnotherWaits) {
  // With a 60 s idle limit the kept connection is not closed for its own idleness; the test
  // expects it to be given up after kWaitingIdleLimit because another connection waits, and
  // counted as a stall.
  SerialServer server({.keep_alive = true, .idle_limit = 60s});
  server.add_page("/a", "page a");
  Client kept(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept.send_all(kAskingRequest));
    const std::string answer = kept.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(connection_header(answer), "Connection: keep-alive");
  }
  Client waiting(server.port());
  ASSERT_TRUE(waiting.send_all("GET /a HTTP/1.0\r\n\r\n"));
  // Given up after kWaitingIdleLimit: the waiting one is served.
  const std::string answer = waiting.read_answer();
  // The waiting client's HTTP/1.0 request did not ask to keep, so its answer closes.
  EXPECT_EQ(connection_header(answer), "Connection: close");
  EXPECT_EQ(body_of(answer), "page a");
  EXPECT_EQ(kept.what_follows(), "closed");
  EXPECT_EQ(server.stalls(), 1u);
  EXPECT_GE(server.longest_idle_while_waiting(), SerialServer::kWaitingIdleLimit);
}

TEST(SerialServerTest, ClosesAnIdleConnectionAtTheIdleLimit) {
  SerialServer server({.keep_alive = true, .idle_limit = 200ms});
  server.add_page("/a", "page a");
  Client kept(server.port());
  ASSERT_TRUE(kept.send_all(kAskingRequest));
  EXPECT_EQ(body_of(kept.read_answer()), "page a");
  // The 200 ms idle limit closes the connection with no other connection waiting, so no stall or
  // waiting idle time is recorded.
  EXPECT_EQ(kept.what_follows(), "closed");
  EXPECT_EQ(server.stalls(), 0u);
  EXPECT_EQ(server.longest_idle_while_waiting(), 0ms);
}

}  // namespace
}  // namespace tovarin::test
