// The far relay, seen from plain sockets on both sides: what goes in comes out
// whole and in order each way, ends of streams and resets are passed on, and
// the counters the politeness checks rely on count what the clients did.
// Nothing here measures time: the delays are the benchmarks' business.

#include "tests/support/far_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/fetch_options.h"
#include "tests/support/generated_site.h"
#include "tests/support/isolated_crawl.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/temp_dir.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// `size` bytes that differ from one position to the next, so that a byte
// lost, doubled or moved shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Reads `fd` (blocking, with a receive time-out set) until the end of its
// stream, an error or `limit` bytes; the bytes and how the stream ended.
struct ReadResult {
  std::string bytes;
  bool clean_end = false;  // a read returned 0
  int error = 0;           // the errno of a failed read
};
ReadResult read_to_end(int fd, std::size_t limit = 8 * kMiB) {
  ReadResult result;
  char buffer[16384];
  while (result.bytes.size() < limit) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      result.bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      result.clean_end = true;
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      break;
    }
  }
  return result;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Every socket of these tests waits at most 20 s in a read or a send.
void bound_waits(int fd) {
  timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// A client connection to the relay.
class Client {
 public:
  explicit Client(const FarRelay& relay) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    bound_waits(fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(relay.port());
    inet_pton(AF_INET, relay.address().c_str(), &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The far side: a loopback server that reads each connection to its end and
// then answers with `reply` (or resets it), recording what each connection
// brought.
class Upstream {
 public:
  enum class Ending { close, reset };

  explicit Upstream(std::string reply = {}, Ending ending = Ending::close)
      : reply_(std::move(reply)), ending_(ending), listener_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {}
  ~Upstream() { listener_.stop(); }

  std::uint16_t port() const { return listener_.port(); }
  // Waits until `count` connections have ended on this side; what each
  // brought, in the order they ended (fewer when the wait ran out).
  std::vector<std::string> wait_for_ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  void serve(int fd) {
    bound_waits(fd);
    if (ending_ == Ending::reset) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;  // the listener's close is the reset
    }
    const ReadResult request = read_to_end(fd);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request.clean_end ? request.bytes : "(no clean end)");
    }
    changed_.notify_all();
    send_all(fd, reply_);
    ::shutdown(fd, SHUT_WR);
    // Until the relay passes the client's close on, so the close is orderly.
    read_to_end(fd);
  }

  const std::string reply_;
  const Ending ending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  LoopbackListener listener_;  // last: its threads use the members above
};

TEST(FarRelayTest, CarriesAMegabyteEachWayWholeAndInOrderAndPassesEachEndOn) {
  const std::string request = pattern(kMiB + 17, 1);
  const std::string reply = pattern(kMiB + 4093, 2);
  Upstream upstream(reply);
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", upstream.port(), 5ms);
  Client client(relay);
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(send_all(client.fd(), request));
  // The upstream answers only once it has read the client's end.
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  const ReadResult answer = read_to_end(client.fd());

  EXPECT_TRUE(answer.clean_end) << "error " << answer.error;
  EXPECT_TRUE(answer.bytes == reply) << "got " << answer.bytes.size() << " bytes of " << reply.size();
  const std::vector<std::string> received = upstream.wait_for_ended(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == request) << "upstream got " << received[0].size() << " bytes of " << request.size();
}

TEST(FarRelayTest, ConnectionsSideBySideKeepTheirBytesApart) {
  constexpr std::size_t kClients = 8;
  Upstream upstream("answer");
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", upstream.port(), 5ms);
  std::vector<std::optional<Client>> clients(kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    clients[i].emplace(relay);
    ASSERT_TRUE(clients[i]->connected());
  }
  // All open at once before any ends: the relay counts a connection from its
  // accept, which can come a moment after the client's connect.
  ASSERT_TRUE(relay.wait_for_counts([](const FarRelay::Counts& c) { return c.open == kClients; }, 20s));
  // Each sends its own request in two pieces, the others' between them.
  for (std::size_t i = 0; i < kClients; ++i) ASSERT_TRUE(send_all(clients[i]->fd(), "client " + std::to_string(i)));
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(send_all(clients[i]->fd(), " done"));
    ::shutdown(clients[i]->fd(), SHUT_WR);
  }
  for (std::size_t i = 0; i < kClients; ++i) EXPECT_EQ(read_to_end(clients[i]->fd()).bytes, "answer");

  std::vector<std::string> received = upstream.wait_for_ended(kClients);
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kClients; ++i) expected.push_back("client " + std::to_string(i) + " done");
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(relay.wait_for_counts([](const FarRelay::Counts& c) { return c.open == 0; }, 20s));
  EXPECT_EQ(relay.peak_connections(), kClients);
  EXPECT_EQ(relay.accepted_connections(), kClients);
  EXPECT_EQ(relay.connections_without_request(), 0u);
}

struct EndingCase {
  const char* name;
  Upstream::Ending ending;
  bool clean_end;  // the client reads the end of the stream, else a reset
};

class FarRelayEnding : public ::testing::TestWithParam<EndingCase> {};

// How the upstream ends its side is how the client sees it end.
TEST_P(FarRelayEnding, ReachesTheClientAsTheUpstreamEnded) {
  const EndingCase& c = GetParam();
  Upstream upstream("bye", c.ending);
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", upstream.port(), 5ms);
  Client client(relay);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(send_all(client.fd(), "hello"));
  ::shutdown(client.fd(), SHUT_WR);
  const ReadResult result = read_to_end(client.fd());
  EXPECT_EQ(result.clean_end, c.clean_end);
  if (c.clean_end) {
    EXPECT_EQ(result.bytes, "bye");
  } else {
    EXPECT_EQ(result.error, ECONNRESET);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, FarRelayEnding,
                         ::testing::Values(EndingCase{"Close", Upstream::Ending::close, true},
                                           EndingCase{"Reset", Upstream::Ending::reset, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FarRelayTest, CountsOpenPeakAcceptedAndSilentConnections) {
  Upstream upstream("ok");
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", upstream.port(), 5ms);
  const auto counts_are = [&](std::size_t open, std::size_t accepted, std::size_t silent) {
    return relay.wait_for_counts(
        [&](const FarRelay::Counts& c) {
          return c.open == open && c.accepted == accepted && c.without_request == silent;
        },
        20s);
  };

  std::optional<Client> talker(std::in_place, relay);
  std::optional<Client> silent(std::in_place, relay);
  std::optional<Client> lingering(std::in_place, relay);
  ASSERT_TRUE(talker->connected() && silent->connected() && lingering->connected());
  ASSERT_TRUE(counts_are(3, 3, 0)) << "open " << relay.open_connections();
  EXPECT_EQ(relay.peak_connections(), 3u);

  // Closed without a byte: counted as such, and its upstream connection
  // ends too, having brought nothing.
  silent.reset();
  ASSERT_TRUE(counts_are(2, 3, 1)) << "open " << relay.open_connections();
  EXPECT_EQ(upstream.wait_for_ended(1), std::vector<std::string>{""});

  // A whole exchange: it stays open until its client closes.
  ASSERT_TRUE(send_all(talker->fd(), "request"));
  ::shutdown(talker->fd(), SHUT_WR);
  EXPECT_EQ(read_to_end(talker->fd()).bytes, "ok");
  ASSERT_TRUE(counts_are(1, 3, 1)) << "open " << relay.open_connections();

  // A new peak starts from what is open now.
  EXPECT_EQ(relay.peak_connections(), 3u);
  relay.reset_peak();
  EXPECT_EQ(relay.peak_connections(), 1u);
  std::optional<Client> another(std::in_place, relay);
  ASSERT_TRUE(counts_are(2, 4, 1));
  EXPECT_EQ(relay.peak_connections(), 2u);

  // Closed after sending something, `lingering` is no silent one; `another`
  // is.
  ASSERT_TRUE(send_all(lingering->fd(), "x"));
  lingering.reset();
  another.reset();
  ASSERT_TRUE(counts_are(0, 4, 2)) << "silent " << relay.connections_without_request();
  EXPECT_EQ(relay.peak_connections(), 2u);
}

// Keeps every core busy until it goes (or 120 s pass), so that the relay's
// threads start and run late, as on a loaded machine.
class CpuBurners {
 public:
  CpuBurners() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, deadline] {
        volatile std::uint64_t sink = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
          for (int k = 0; k < 10000; ++k) sink = sink + static_cast<std::uint64_t>(k);
        }
      });
    }
  }
  ~CpuBurners() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A client that closes each connection before it opens the next never holds
// two: however late the relay's thread for a connection reads its end, the
// next accept sees that the client has gone. Every other client sends a byte
// first, so that the connections without request are still told apart.
TEST(FarRelayTest, ConnectionsClosedOneAfterAnotherNeverCountTwoAtOnce) {
  constexpr std::size_t kConnections = 200;
  Upstream upstream("ok");
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", upstream.port(), 1ms);
  {
    CpuBurners burners;
    for (std::size_t i = 0; i < kConnections; ++i) {
      Client client(relay);
      ASSERT_TRUE(client.connected()) << "connection " << i;
      if (i % 2 == 0) {
        ASSERT_TRUE(send_all(client.fd(), "x"));
      }
    }
  }
  EXPECT_TRUE(relay.wait_for_counts(
      [](const FarRelay::Counts& c) { return c.accepted == kConnections && c.open == 0; }, 20s))
      << "accepted " << relay.accepted_connections() << ", open " << relay.open_connections();
  EXPECT_EQ(relay.peak_connections(), 1u);
  EXPECT_TRUE(relay.wait_for_counts(
      [](const FarRelay::Counts& c) { return c.without_request == kConnections / 2; }, 20s))
      << "without request " << relay.connections_without_request();
}

TEST(FarRelayTest, AnUnreachableUpstreamClosesTheClientsConnection) {
  FarRelay relay("127.0.0.1", 0, "127.0.0.1", free_port("127.0.0.1"), 5ms);
  Client client(relay);
  ASSERT_TRUE(client.connected());
  const ReadResult result = read_to_end(client.fd());
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_TRUE(result.clean_end || result.error == ECONNRESET) << "error " << result.error;
  EXPECT_TRUE(relay.wait_for_counts([](const FarRelay::Counts& c) { return c.open == 0 && c.accepted == 1; }, 20s));
}

// A real client through the relay: the crawl engine's fetches of a relative
// web (whose links carry no host) from nginx, near and through the relay on
// port 80 of an address of its own, list the same pages in the same order
// and request the same targets.
TEST(FarRelayTest, ACrawlThroughTheRelayListsWhatADirectCrawlLists) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  constexpr const char* kNearHost = kRelayNearHost;
  constexpr const char* kFarHost = kRelayFarHost;
  TempDir root;
  make_relative_web_site(
      [&](const std::string& target, const std::string& body) {
        root.write(target == "/" ? "index.html" : target.substr(1), body);
      },
      30, 2, 11);
  NginxServer nginx(root.path(), kNearHost, {.by_last_segment = true});
  FarRelay relay(kFarHost, 80, nginx.address(), 80, 2ms);
  const FetchOptions direct{.proxies = ProxyRules{}};

  const CrawlOutcome near = run_isolated_crawl(direct, site_start(kNearHost), "2", 120s);
  ASSERT_TRUE(near.finished) << near.failure;
  const std::size_t near_count = nginx.settled_log().size();
  const std::vector<std::string> near_targets = nginx.requested_targets();
  const CrawlOutcome far = run_isolated_crawl(direct, site_start(kFarHost), "2", 120s);
  ASSERT_TRUE(far.finished) << far.failure;
  nginx.settled_log();
  std::vector<std::string> far_targets = nginx.requested_targets();
  ASSERT_EQ(near_targets.size(), near_count);
  far_targets.erase(far_targets.begin(), far_targets.begin() + static_cast<std::ptrdiff_t>(near_targets.size()));

  const auto without_host = [](std::vector<Text> listed, const std::string& host) {
    for (Text& entry : listed) entry.erase(0, std::string("http://").size() + host.size());
    return listed;
  };
  ASSERT_GT(near.listed.size(), 3u);
  EXPECT_EQ(without_host(far.listed, kFarHost), without_host(near.listed, kNearHost));
  EXPECT_EQ(far.total_count, near.total_count);
  // Side by side, fetches may reach the server in another order.
  std::vector<std::string> sorted_near = near_targets;
  std::sort(sorted_near.begin(), sorted_near.end());
  std::sort(far_targets.begin(), far_targets.end());
  EXPECT_EQ(far_targets, sorted_near);
  // Through the relay as direct, connections are kept for later requests.
  EXPECT_GE(relay.accepted_connections(), 1u);
  EXPECT_LE(relay.accepted_connections(), far_targets.size());
  EXPECT_TRUE(relay.wait_for_counts([](const FarRelay::Counts& c) { return c.open == 0; }, 20s));
}

}  // namespace
}  // namespace tovarin::test
