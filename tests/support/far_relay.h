#pragma once
// A TCP relay on loopback that makes a loopback server look far away: each
// connection made to the relay is joined to a connection of its own to the
// server (the upstream), and every byte is held for a one-way delay on its
// way, in each direction, as a distant network would hold it.
//
//   // Both addresses the test's own (tests/support/loopback_addresses.h).
//   tovarin::test::NginxServer nginx(root.path(), kRelayNearHost);
//   tovarin::test::FarRelay far(kRelayFarHost, 80, nginx.address(), 80, std::chrono::milliseconds(20));
//   ... crawl site_start(kRelayFarHost) ...
//   EXPECT_LE(far.peak_connections(), 6u);   // the crawl stayed polite
//
// Contract:
// - The constructor listens on `address`:`port` (an address in 127.0.0.0/8;
//   port 0: a free one, read back with port()) before it returns, and throws
//   as LoopbackListener does when it cannot (std::invalid_argument also for
//   a negative delay). The destructor stops the relay:
//   every connection still open is closed at once on both sides.
// - For each accepted connection the relay connects to the upstream at once
//   (within 10 s; when it cannot, the client's connection is closed).
// - Every chunk read from one side is sent to the other `one_way` after it
//   was read, in the order read, in each direction. A new connection's
//   client bytes are held one round trip more, as the TCP handshake a far
//   client would wait for: bytes read at time t after the accept at time A go
//   out at max(t, A + 2 * one_way) + one_way.
// - The end of a side's stream (EOF) goes to the other side (shutdown of its
//   sending half) on the same schedule, after the bytes before it. A reset
//   or error read from a side goes on the same schedule too, after the bytes
//   before it, and then closes both sides, the other one with a reset. A
//   side that cannot be sent to (it went away) closes both at once.
// - A client that closes without having sent a byte gets its upstream
//   connection closed at once.
// - A connection on which no byte moves either way for kIdleLimit is closed
//   on both sides, so that every connection ends even when a test forgets
//   one.
// - Counters (for politeness checks and benchmarks): a client connection is
//   open from its accept (the moment the relay's thread for it starts)
//   until its client has ended its side (an EOF, from a close or a shutdown
//   of its sending half; a reset; an error) or the relay closes it. The
//   client's end is seen by the connection's own thread when it reads it,
//   and, should that thread run late, by the next accept or reset_peak(),
//   which first look at every connection still counted open (a poll that
//   does not wait) and stop counting those whose client has gone. So a
//   client that closes one connection before it opens the next is never
//   counted with two open, however busy the machine. A connection whose
//   client has gone before the relay's thread for it starts is counted as
//   accepted but never as open with others (whether it overlapped them can
//   no longer be told): it raises the peak to 1 at most.
//   peak_connections() is the most open at once since construction or the
//   last reset_peak(); connections_without_request() counts the client
//   connections that ended before sending a byte (decided by the
//   connection's own thread, once it has read everything the client sent).
//
// Each connection has a thread of its own (LoopbackListener) that waits in
// poll for the next read, the next write or the next delivery due, so an
// idle relay costs no CPU and a busy one a few system calls per chunk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {

class FarRelay {
 public:
  static constexpr std::chrono::seconds kIdleLimit{120};

  struct Counts {
    std::size_t open = 0;
    std::size_t peak = 0;
    std::size_t accepted = 0;
    std::size_t without_request = 0;
  };

  FarRelay(const std::string& address, std::uint16_t port, std::string upstream_address, std::uint16_t upstream_port,
           std::chrono::milliseconds one_way = std::chrono::milliseconds(10));
  ~FarRelay();
  FarRelay(const FarRelay&) = delete;
  FarRelay& operator=(const FarRelay&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const std::string& address() const { return listener_.address(); }
  std::chrono::milliseconds one_way() const { return one_way_; }

  std::size_t open_connections() const { return counts().open; }
  std::size_t peak_connections() const { return counts().peak; }
  std::size_t accepted_connections() const { return counts().accepted; }
  std::size_t connections_without_request() const { return counts().without_request; }
  // The four counters read together, consistent with one another.
  Counts counts() const;
  // Starts a new peak from the connections open now (after it has stopped
  // counting those whose client has gone).
  void reset_peak();
  // Waits until `ready` holds for the counters or `timeout` passes; whether
  // it held. A client's connect and close reach the counters a moment after
  // the client's call returns, once the relay has taken them up.
  bool wait_for_counts(const std::function<bool(const Counts&)>& ready, std::chrono::milliseconds timeout) const;

 private:
  class Connection;
  void relay(int client_fd);
  // A new client connection: stops counting those whose client has gone,
  // then counts this one (unless its client has gone too).
  void client_opened(int client_fd);
  // The client's end has been read (or the connection is closing): it no
  // longer counts as open, unless an accept found it gone before;
  // `sent_nothing` counts it as one without request. Called once per
  // connection, before its thread returns (and the listener closes the fd).
  void client_closed(int client_fd, bool sent_nothing);
  // Stops counting the connections in open_clients_ whose client has
  // closed its end. Requires mutex_.
  void drop_gone_clients();

  std::string upstream_address_;
  std::uint16_t upstream_port_;
  std::chrono::milliseconds one_way_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Counts counts_;
  // The client sockets of the connections counted open. Each stays open
  // (its thread has not returned) while it is here, so a number here never
  // names another connection's socket.
  std::set<int> open_clients_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace tovarin::test
