#pragma once
// A loopback HTTP server that serves one connection at a time, as a small
// single-threaded server does: it accepts a connection, serves it until it
// ends, and only then accepts the next; the others wait in its backlog.
// Without keep-alive it answers HTTP/1.0 and closes after each answer; with
// keep-alive it answers HTTP/1.1 and keeps serving a connection whose
// requests ask for it (as KeepAliveServer's asks_to_keep) until the client
// closes it or it stays idle for the idle limit.
//
// Such a server stalls a client that holds a connection to it idle (kept
// for later, or opened ahead and not used yet) while another of its
// connections waits to be accepted. The server measures that: the time it
// spent waiting for the next request (or the end) on the connection
// it serves while another connection waited in its backlog. Past
// kWaitingIdleLimit it gives up on the idle connection, closes it and counts
// a stall, so that a client that stalls it still ends its work in bounded
// time.
//
//   tovarin::test::SerialServer server({.keep_alive = true});
//   server.add_page("/", "...");                      // any host
//   ... crawl with {.connect_to = {server.connect_all_rule()}} ...
//   EXPECT_EQ(server.stalls(), 0u) << server.longest_idle_while_waiting().count() << " ms";
//
// Every wait is bounded; the destructor stops the server's thread at once
// and closes every socket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovarin::test {

class SerialServer {
 public:
  // Longest the server sits on an idle connection while another waits.
  static constexpr std::chrono::milliseconds kWaitingIdleLimit{1000};

  struct Options {
    bool keep_alive = false;
    // A connection on which nothing arrives for this long (while no other
    // waits) is closed.
    std::chrono::milliseconds idle_limit{10000};
  };

  // Listens on `address` (in 127.0.0.0/8) at a free port; throws
  // std::invalid_argument for another address and std::runtime_error when
  // it cannot listen.
  explicit SerialServer(Options options, const std::string& address = "127.0.0.1");
  ~SerialServer();
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // Connect-to rule sending every fetch, whatever host and port, here.
  std::string connect_all_rule() const { return "::" + address_ + ":" + std::to_string(port_); }

  // The page for `target`, whatever the host; others get a 404.
  void add_page(const std::string& target, const std::string& body);

  // Raw bytes of every request, in the order served.
  std::vector<std::string> requests() const;
  std::size_t connection_count() const;
  // The longest the server waited on an idle connection while another
  // waited to be accepted, and how often it gave such a connection up.
  std::chrono::milliseconds longest_idle_while_waiting() const;
  std::size_t stalls() const;

 private:
  enum class Wait { request, ended, given_up };
  void run();
  void serve(int fd);
  // Waits for the next request's first byte (or the end) on `fd`, for at
  // most the idle limit, measuring the wait against the backlog.
  Wait wait_idle(int fd);
  bool backlog_waiting() const;
  bool send_all(int fd, const std::string& bytes) const;
  std::string answer_for(const std::string& request) const;

  Options options_;
  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::chrono::milliseconds longest_{0};
  std::size_t stalls_ = 0;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace tovarin::test
