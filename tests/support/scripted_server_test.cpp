// The scripted server's recording, delays and stop, seen from a plain socket
// client: later tests build on them (a forward proxy's request lines, answers
// that come late).

#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connected client socket with 10 s bounds on its reads and writes.
class Client {
 public:
  explicit Client(const ScriptedServer& server) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval bound{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    inet_pton(AF_INET, server.address().c_str(), &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send_all(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether a byte (or the end) can be read right now.
  bool readable() {
    pollfd in{fd_, POLLIN, 0};
    return poll(&in, 1, 0) == 1;
  }
  // Everything up to the server's close (at most 1 MiB).
  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    while (out.size() < (1u << 20)) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(ScriptedServerTest, RecordsTheExactBytesOfAProxyFormRequest) {
  ScriptedServer server;
  server.add_page("http://site.test:8080/a", "page a", "text/plain");
  const std::string request = "GET http://site.test:8080/a HTTP/1.0\r\nHost: site.test:8080\r\nAccept: */*\r\n\r\n";
  Client client(server);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_all(request));
  const std::string answer = client.read_to_end();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "page a");
  EXPECT_EQ(server.requests(), std::vector<std::string>{request});
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET http://site.test:8080/a HTTP/1.0"});
  EXPECT_EQ(server.request_targets(), std::vector<std::string>{"http://site.test:8080/a"});
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ScriptedServerTest, ADelayedAnswerComesWholeAfterTheRequestIsRecorded) {
  ScriptedServer server;
  const std::string reply = ScriptedServer::response(200, "late", {{"Content-Length", "4"}});
  server.add_fault("/late", ServerReply{ServerReply::Kind::kRaw, reply, 0, {}, milliseconds(20)});
  Client client(server);
  ASSERT_TRUE(client.send_all("GET /late HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(client.read_to_end(), reply);
  EXPECT_EQ(server.request_targets(), std::vector<std::string>{"/late"});
}

TEST(ScriptedServerTest, StoppingEndsADelayWithoutAnswering) {
  std::optional<ScriptedServer> server(std::in_place);
  server->add_fault("/never", ServerReply{ServerReply::Kind::kRaw, "HTTP/1.0 200 OK\r\n\r\nx", 0, {}, seconds(3600)});
  Client client(*server);
  ASSERT_TRUE(client.send_all("GET /never HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(server->wait_for_requests(1, seconds(10)));
  // Recorded, and not a byte answered within the hour's delay.
  EXPECT_FALSE(client.readable());
  server.reset();
  EXPECT_EQ(client.read_to_end(), "");
}

TEST(LoopbackListenerTest, BindsLoopbackAddressesOnly) {
  for (const char* address : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "localhost", ""}) {
    EXPECT_THROW(LoopbackListener(address, 0, [](int) {}), std::invalid_argument) << address;
  }
  LoopbackListener other_loopback("127.0.0.2", 0, [](int) {});
  EXPECT_NE(other_loopback.port(), 0);
}

}  // namespace
}  // namespace tovarin::test
