#include "tests/support/far_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a relay thread sleeps before it looks at the stop again.
constexpr std::chrono::milliseconds kSlice{100};
// The longest the upstream may take to accept a connection.
constexpr std::chrono::seconds kConnectLimit{10};
// The most read from a socket at once: one chunk with one delivery time.
constexpr std::size_t kChunkBytes = 64 * 1024;
// A side whose bytes wait beyond this is not read until they have gone out,
// so a fast sender to a slow receiver is held back as by a TCP window.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// The connected upstream socket, non-blocking; -1 when it cannot be had
// within kConnectLimit or the relay stops first.
int connect_upstream(const std::string& address, std::uint16_t port, const LoopbackListener& listener) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  const auto deadline = Clock::now() + kConnectLimit;
  while (!listener.stopping() && Clock::now() < deadline) {
    pollfd out{fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(kSlice.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    break;
  }
  ::close(fd);
  return -1;
}

void set_no_delay(int fd) {
  // Each chunk goes out when it is due, not when Nagle's algorithm lets it.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Makes the socket's close a reset (RST) rather than an orderly end.
void close_with_reset(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Whether a client socket, as a poll that did not wait found it, has been
// closed by its client (its end of stream, a reset or an error arrived),
// whatever it still holds unread.
bool client_gone(const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

// Polls `fds` (events POLLRDHUP) without waiting; whether any client has
// gone. A poll that fails finds none gone: they stay counted until their
// threads read their ends.
template <typename Fds>
bool any_client_gone(Fds& fds) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int ready = ::poll(fds.data(), fds.size(), 0);
    if (ready >= 0) return ready > 0 && std::any_of(fds.begin(), fds.end(), client_gone);
    if (errno != EINTR) break;
  }
  return false;
}

std::chrono::milliseconds checked_delay(std::chrono::milliseconds one_way) {
  if (one_way.count() < 0) throw std::invalid_argument("a relay's delay cannot be negative");
  return one_way;
}

}  // namespace

// One relayed connection: the client's socket, the upstream's, and what each
// direction holds until it is due.
class FarRelay::Connection {
 public:
  // `accepted_at`: when the client's connection was accepted, which starts
  // the round trip its first bytes wait for.
  Connection(FarRelay& relay, Clock::time_point accepted_at, int client, int upstream)
      : relay_(relay),
        handshake_end_(accepted_at + 2 * relay.one_way_),
        up_{client, upstream, true},
        down_{upstream, client, false},
        last_activity_(Clock::now()) {}

  // Whether the client's end has been read (and counted).
  bool client_counted() const { return client_counted_; }

  // Relays until both ends have gone through, or the connection is given up
  // (a reset, an error, kIdleLimit without a byte moving, the relay's stop).
  void run() {
    for (;;) {
      if (relay_.listener_.stopping()) return give_up();
      Clock::time_point now = Clock::now();
      if (!deliver(up_, now) || !deliver(down_, now)) return give_up();
      if (up_.output_done && down_.output_done) return;
      if (now - last_activity_ >= kIdleLimit) return give_up();

      // Read a side while its bytes may still queue; wait to write a side
      // only when a due chunk found it full.
      std::array<pollfd, 2> fds{};
      Direction* const reads[2] = {&up_, &down_};
      for (std::size_t i = 0; i < 2; ++i) {
        Direction& from = *reads[i];
        Direction& to_this_side = i == 0 ? down_ : up_;
        short events = 0;
        if (!from.input_done && from.queued_bytes < kMaxQueuedBytes) events |= POLLIN;
        if (to_this_side.blocked) events |= POLLOUT;
        // A socket with nothing to wait for stays out of the poll, so that a
        // hang-up on it, which poll reports whatever was asked, cannot make
        // the loop spin.
        fds[i] = pollfd{events != 0 ? from.from : -1, events, 0};
      }
      const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(
          kSlice, std::max(std::chrono::nanoseconds::zero(), next_due(now) - now));
      const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
      const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (ready < 0 && errno != EINTR) return give_up();
      if (ready <= 0 || relay_.listener_.stopping()) continue;
      now = Clock::now();
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Direction& from = *reads[i];
        if (from.input_done) continue;
        read_side(from, now);
        if (client_left_silently_) {
          // Nothing to pass on: the upstream connection goes with it.
          return;
        }
      }
    }
  }

 private:
  struct Item {
    enum class Kind { data, end, reset };
    Kind kind = Kind::data;
    Clock::time_point due;
    std::string bytes;
    std::size_t sent = 0;
  };

  // One direction: what was read from `from` and waits to go to `to`.
  struct Direction {
    int from = -1;
    int to = -1;
    bool from_client = false;
    std::deque<Item> queue{};
    std::size_t queued_bytes = 0;
    bool input_done = false;   // `from` has ended (EOF or an error)
    bool output_done = false;  // that end has been passed on to `to`
    bool blocked = false;      // a due chunk found `to` full
  };

  // When what is read now from `direction` is due at the other side.
  Clock::time_point due_for(const Direction& direction, Clock::time_point read_at) const {
    const Clock::time_point sent_at = direction.from_client ? std::max(read_at, handshake_end_) : read_at;
    return sent_at + relay_.one_way_;
  }

  // The earliest delivery a wait must end for; far off when there is none.
  Clock::time_point next_due(Clock::time_point now) const {
    Clock::time_point next = now + kSlice;
    for (const Direction* d : {&up_, &down_}) {
      if (!d->queue.empty() && !d->blocked) next = std::min(next, d->queue.front().due);
    }
    return next;
  }

  // Sends what is due; false when the connection must be given up (the
  // receiver went, or a reset is due).
  bool deliver(Direction& d, Clock::time_point now) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
      Item& item = d.queue.front();
      switch (item.kind) {
        case Item::Kind::data: {
          const ssize_t sent = ::send(d.to, item.bytes.data() + item.sent, item.bytes.size() - item.sent,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
              d.blocked = true;
              return true;
            }
            return false;
          }
          last_activity_ = now;
          item.sent += static_cast<std::size_t>(sent);
          if (item.sent < item.bytes.size()) continue;
          d.queued_bytes -= item.bytes.size();
          break;
        }
        case Item::Kind::end:
          ::shutdown(d.to, SHUT_WR);
          d.output_done = true;
          break;
        case Item::Kind::reset:
          return false;
      }
      d.queue.pop_front();
    }
    return true;
  }

  // Reads what `d.from` holds, within the queue's bound: bytes, then its end
  // or a reset, each queued with its time of delivery.
  void read_side(Direction& d, Clock::time_point now) {
    char buffer[kChunkBytes];
    while (d.queued_bytes < kMaxQueuedBytes) {
      const ssize_t got = ::recv(d.from, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        last_activity_ = now;
        if (d.from_client) client_sent_ = true;
        d.queue.push_back({Item::Kind::data, due_for(d, now), std::string(buffer, static_cast<std::size_t>(got))});
        d.queued_bytes += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The end of the side's stream, or a reset or error on it.
      d.input_done = true;
      last_activity_ = now;
      d.queue.push_back({got == 0 ? Item::Kind::end : Item::Kind::reset, due_for(d, now), {}});
      if (d.from_client) {
        relay_.client_closed(d.from, !client_sent_);
        client_counted_ = true;
        if (!client_sent_) client_left_silently_ = true;
      }
      return;
    }
  }

  // Ends both sides with a reset.
  void give_up() {
    close_with_reset(up_.from);
    close_with_reset(up_.to);
  }

  FarRelay& relay_;
  const Clock::time_point handshake_end_;
  Direction up_;    // client → upstream
  Direction down_;  // upstream → client
  Clock::time_point last_activity_;
  bool client_sent_ = false;
  bool client_counted_ = false;
  bool client_left_silently_ = false;
};

FarRelay::FarRelay(const std::string& address, std::uint16_t port, std::string upstream_address,
                   std::uint16_t upstream_port, std::chrono::milliseconds one_way)
    : upstream_address_(std::move(upstream_address)),
      upstream_port_(upstream_port),
      one_way_(checked_delay(one_way)),
      listener_(address, port, [this](int fd) { relay(fd); }, /*non_blocking=*/true) {}

FarRelay::~FarRelay() {
  // Every relay thread polls in short slices and gives up once it sees the stop.
  listener_.stop();
}

FarRelay::Counts FarRelay::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void FarRelay::reset_peak() {
  {
    std::lock_guard lock(mutex_);
    drop_gone_clients();
    counts_.peak = counts_.open;
  }
  changed_.notify_all();
}

bool FarRelay::wait_for_counts(const std::function<bool(const Counts&)>& ready,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(counts_); });
}

void FarRelay::drop_gone_clients() {
  if (open_clients_.empty()) return;
  std::vector<pollfd> fds;
  fds.reserve(open_clients_.size());
  for (const int fd : open_clients_) fds.push_back(pollfd{fd, POLLRDHUP, 0});
  if (!any_client_gone(fds)) return;
  for (const pollfd& p : fds) {
    if (!client_gone(p)) continue;
    open_clients_.erase(p.fd);
    --counts_.open;
  }
}

void FarRelay::client_opened(int client_fd) {
  {
    std::lock_guard lock(mutex_);
    ++counts_.accepted;
    drop_gone_clients();
    std::array<pollfd, 1> self{pollfd{client_fd, POLLRDHUP, 0}};
    if (any_client_gone(self)) {
      // Gone before this thread started: it may have closed before any of
      // those open now were opened, so it counts on its own.
      counts_.peak = std::max<std::size_t>(counts_.peak, 1);
    } else {
      open_clients_.insert(client_fd);
      ++counts_.open;
      counts_.peak = std::max(counts_.peak, counts_.open);
    }
  }
  changed_.notify_all();
}

void FarRelay::client_closed(int client_fd, bool sent_nothing) {
  {
    std::lock_guard lock(mutex_);
    if (open_clients_.erase(client_fd) == 1) --counts_.open;
    if (sent_nothing) ++counts_.without_request;
  }
  changed_.notify_all();
}

void FarRelay::relay(int client_fd) {
  const Clock::time_point accepted_at = Clock::now();
  client_opened(client_fd);
  const int upstream_fd = connect_upstream(upstream_address_, upstream_port_, listener_);
  if (upstream_fd < 0) {
    client_closed(client_fd, false);
    return;
  }
  set_no_delay(client_fd);
  set_no_delay(upstream_fd);
  Connection connection(*this, accepted_at, client_fd, upstream_fd);
  connection.run();
  // A connection the relay ended itself still ends the client's.
  if (!connection.client_counted()) client_closed(client_fd, false);
  ::close(upstream_fd);
}

}  // namespace tovarin::test
