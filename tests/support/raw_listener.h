#pragma once
// A bare TCP listener on loopback whose connections are handled by a function
// of the test: for servers that misbehave below HTTP (an endless body, a TLS
// handshake that never comes, a port that must never be reached) and for
// counting every connection made to a port.
//
//   tovarin::test::RawListener silent([](tovarin::test::RawListener::Connection& c) {
//     c.wait_until_stopped(std::chrono::seconds(30));   // accept, never speak
//   });
//   ... fetch something routed to silent.port() ...
//   EXPECT_EQ(silent.accepted(), 1u);
//
// Each connection runs on a thread of its own (see LoopbackListener). Every
// wait is bounded, and the destructor wakes and joins every handler: it shuts
// the sockets down, so a handler blocked in a send or a read returns at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {

class RawListener {
 public:
  class Connection {
   public:
    Connection(RawListener& owner, int fd) : owner_(owner), fd_(fd) {}
    // Reads up to the blank line that ends a request's headers (at most
    // 64 KiB, for at most 5 s); the bytes read, possibly fewer.
    std::string read_request();
    // Sends every byte unless the peer goes, the listener stops or 30 s pass;
    // whether all were sent. Counted in bytes_sent().
    bool send(std::string_view data);
    // Sleeps until the listener stops or `timeout` passes; whether it stopped.
    bool wait_until_stopped(std::chrono::milliseconds timeout);
    bool stopping() const { return owner_.listener_.stopping(); }

   private:
    RawListener& owner_;
    int fd_;
  };
  using Handler = std::function<void(Connection&)>;

  // Listens on `address` (in 127.0.0.0/8) at a free port; throws as
  // LoopbackListener does when it cannot.
  explicit RawListener(Handler handler, const std::string& address = "127.0.0.1");
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const std::string& address() const { return listener_.address(); }
  std::size_t accepted() const { return listener_.accepted(); }
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  Handler handler_;
  std::atomic<std::size_t> bytes_sent_{0};
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace tovarin::test
