#pragma once
// The connections of every fetcher of a program, by the server each goes
// to, and what the fetches have learnt of those servers.
//
// A fetcher keeps the connection of its last request when the server keeps
// it (engine/page_fetch.h), so that the next request of the same origin goes
// on it without a new handshake. A kept connection is idle on its server
// between two requests, and a server that serves one connection at a time
// (many small servers, and many names of one virtual host) answers no other
// connection meanwhile: a crawl that sends a request on a second connection
// to it would wait for as long as the first one is kept. So the connections
// are known here by the address they connect to (the server's, or the
// proxy's), and no connection is left idle on a server while another fetch
// of the program waits for its answer there:
//
// - A server is taken to serve several connections at once once it has
//   answered a new connection while another connection of the program to it
//   was kept open (idle, or carrying a request after being kept): a server
//   that serves one at a time could not.
// - Until then, a fetch that waits on a new connection to a server longer
//   than that server has taken to answer a new connection before (twice as
//   long, and at least a few milliseconds) has every idle connection to it
//   closed (release_if_blocking, called by whoever holds them while they
//   wait for work); if the fetch is answered then, the server serves one
//   connection at a time.
// - To a server that serves one at a time, every idle connection is closed
//   as soon as another connection to it is opened, or when it goes idle
//   while another fetch waits there.
//
// "Closed" here means shut down: the server sees the connection end at once
// and frees its slot, and libcurl, which owns the descriptor, finds the
// connection dead when it looks at it next and closes it then.
//
// Threading: every member may be called from any thread; each fetcher calls
// those naming its `owner` from its own thread, but cut_all() may come from
// another thread at any time.

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "engine/mutex.h"
#include "engine/thread_annotations.h"

namespace tovarin {

// Connections open at once, over every fetcher that counts here, and the
// most that were (what a crawl's politeness bound speaks of); the
// connections opened, and the requests sent on a kept connection.
class ConnectionCount {
 public:
  void opened() {
    ++opened_;
    const int now = open_.fetch_add(1) + 1;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void closed() { open_.fetch_sub(1); }
  void reused() { ++reused_; }

  int open() const { return open_.load(); }
  int peak() const { return peak_.load(); }
  int opened_total() const { return opened_.load(); }
  int reused_total() const { return reused_.load(); }
  // Starts new figures from the connections open now.
  void restart() {
    peak_.store(open_.load());
    opened_.store(0);
    reused_.store(0);
  }

 private:
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> reused_{0};
};

// Where a connection goes: the socket address libcurl connects to.
struct PeerAddress {
  int family = 0;
  socklen_t length = 0;
  sockaddr_storage bytes{};

  static PeerAddress of(const curl_sockaddr& address);
  bool operator<(const PeerAddress& other) const;
};

class ServerConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // The least a fetch on a new connection waits before idle connections to
  // its server are closed for it.
  static constexpr std::chrono::milliseconds kLeastPatience{3};
  // Servers and origins remembered: far more than one crawl's at a time;
  // past it the memory starts afresh.
  static constexpr std::size_t kRemembered = 512;

  ServerConnections() = default;
  ServerConnections(const ServerConnections&) = delete;
  ServerConnections& operator=(const ServerConnections&) = delete;

  ConnectionCount& count() { return count_; }
  const ConnectionCount& count() const { return count_; }

  // Called whenever a fetch comes to wait on a new connection to a server
  // that idle connections are kept to: whoever holds those should call
  // release_if_blocking soon. Set once, before any fetch.
  void set_waiting_hook(std::function<void()> hook) { waiting_hook_ = std::move(hook); }

  // libcurl opened `socket` for `owner` to `peer`, for a request of
  // `route` (origin and proxy). Closes the idle connections to a server
  // that serves one connection at a time.
  void opened(const void* owner, curl_socket_t socket, const PeerAddress& peer, const std::string& route)
      EXCLUDES(mutex_);
  // libcurl closes `socket` (it is forgotten here first).
  void closed(curl_socket_t socket) EXCLUDES(mutex_);

  // A fetch of `owner` for `route` begins: its idle connection of that
  // route is about to carry the request (whether libcurl reuses it is
  // libcurl's choice); one of any other route is closed, so that a fetcher
  // has one connection at most. Whether one of that route was kept.
  bool begin_fetch(const void* owner, const std::string& route) EXCLUDES(mutex_);
  // The answer of `owner`'s request has begun.
  void answered(const void* owner) EXCLUDES(mutex_);
  // Sends at once the acknowledgement the system holds back for what
  // `owner`'s answered connections received (TCP_QUICKACK).
  void acknowledge_now(const void* owner) EXCLUDES(mutex_);
  // The fetch of `owner` has ended: its connections still open are idle.
  void end_fetch(const void* owner) EXCLUDES(mutex_);
  // Closes `owner`'s idle connections that keep another fetch waiting (see
  // above). How long until it should be asked again (Clock::duration::max()
  // when nothing waits on a server it keeps a connection to).
  Clock::duration release_if_blocking(const void* owner) EXCLUDES(mutex_);
  // Shuts down every connection of `owner`, idle or in use.
  void cut_all(const void* owner) EXCLUDES(mutex_);

  // Whether the last answer from `route`'s server said it keeps
  // connections (HTTP/1.1 or newer, or an explicit keep-alive); false when
  // nothing was heard from it yet.
  bool keeps_alive(const std::string& route) const EXCLUDES(mutex_);
  void learn_keeps_alive(const std::string& route, bool keeps) EXCLUDES(mutex_);

  // Whether the server at `peer` showed it serves several connections at
  // once, or one at a time (neither: not known yet).
  bool TEST_serves_several(const PeerAddress& peer) const EXCLUDES(mutex_);
  bool TEST_serves_one(const PeerAddress& peer) const EXCLUDES(mutex_);

 private:
  enum class Use { awaiting, answered, idle };
  struct Connection {
    const void* owner = nullptr;
    PeerAddress peer;
    std::string route;
    Use use = Use::awaiting;
    bool fresh = true;       // carries its first request
    bool shut = false;       // shut down here; libcurl has yet to close it
    bool released_for = false;  // idle connections were closed while it waited
    Clock::time_point since;  // when it began to wait, or went idle
  };
  struct Server {
    bool several = false;
    bool one = false;
    // The longest a new connection took to be answered.
    Clock::duration fresh_answer{0};
  };

  void shut(curl_socket_t socket, Connection& connection) REQUIRES(mutex_);
  Server& server(const PeerAddress& peer) REQUIRES(mutex_);
  // Closes the idle connections to `peer` but those of `keep_owner`.
  void shut_idle(const PeerAddress& peer, const void* keep_owner) REQUIRES(mutex_);
  // Whether a connection to `peer` (of another owner than `owner`) waits
  // for its answer on a new connection: the longest such wait, if any.
  bool someone_waits(const PeerAddress& peer, const void* owner, Clock::duration& longest) const
      REQUIRES(mutex_);
  Clock::duration patience(const Server& server) const;

  ConnectionCount count_;
  std::function<void()> waiting_hook_;
  mutable Mutex mutex_;
  std::map<curl_socket_t, Connection> connections_ GUARDED_BY(mutex_);
  std::map<PeerAddress, Server> servers_ GUARDED_BY(mutex_);
  std::map<std::string, bool> keeps_alive_ GUARDED_BY(mutex_);
};

}  // namespace tovarin
