#pragma once
// The sockets of one fetcher's connections. libcurl opens and closes them
// through this object, which lets the program do two things libcurl does not:
//
// - Cut the connection in progress from another thread. An interrupted fetch
//   otherwise ends only at libcurl's next progress call, which comes about
//   once a second while a server is silent; a connection shut down ends the
//   fetch at once, with what it has read.
//
// - Open a connection ahead of its fetch. On a far server a new connection
//   costs a round trip before its request can leave; a connection opened
//   while the fetcher fetches another page, or waits for its next one, has
//   paid it by then. It is opened to where the last connection of the same
//   origin went (the address libcurl chose after its host-name lookup,
//   connect-to rules and proxy), and handed to libcurl only when libcurl asks
//   for a connection of that origin to that very address: otherwise it is
//   closed before libcurl connects as always. It carries the one request of
//   the fetch that takes it and closes with it, as every connection does.
//   One is held at a time, so a fetcher has at most two connections open at
//   any moment: the one in use and the one held ahead.
//
// Threading: everything but cut() runs in the fetcher's thread (libcurl
// calls the socket callbacks inside its transfer); cut() may come from any
// thread at any time.

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "engine/mutex.h"
#include "engine/thread_annotations.h"

namespace tovarin {

// Connections open at once, over every fetcher that counts here, and the
// most that were (what a crawl's politeness bound speaks of); and how many
// were opened ahead, and taken by a request.
class ConnectionCount {
 public:
  void opened() {
    const int now = open_.fetch_add(1) + 1;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void closed() { open_.fetch_sub(1); }
  void opened_ahead() { ++opened_ahead_; }
  void taken_ahead() { ++taken_ahead_; }

  int open() const { return open_.load(); }
  int peak() const { return peak_.load(); }
  int ahead_opened() const { return opened_ahead_.load(); }
  int ahead_taken() const { return taken_ahead_.load(); }
  // Starts new figures from the connections open now.
  void restart() {
    peak_.store(open_.load());
    opened_ahead_.store(0);
    taken_ahead_.store(0);
  }

 private:
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> opened_ahead_{0};
  std::atomic<int> taken_ahead_{0};
};

class ConnectionSockets {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection held ahead longer than this is closed unused. Servers close
  // connections that send no request for a while (5 s is the shortest common
  // bound), and one closed just as the request leaves would lose the page:
  // it is not sent again, since the server may have had it. Within this
  // lifetime the server's close is seen before the request is sent (the
  // connection is looked at first) unless the server's bound is shorter.
  static constexpr std::chrono::seconds kAheadLifetime{2};

  // `connect_timeout`: the longest wait for the handshake of a connection
  // opened ahead that a request takes before it is made. Every connection
  // is counted in `count`, which must outlive this object.
  ConnectionSockets(std::chrono::milliseconds connect_timeout, ConnectionCount& count);
  ~ConnectionSockets();  // closes a connection still held ahead
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Has libcurl open and close the sockets of `curl` through this object,
  // which must outlive the handle's use. False when libcurl refused.
  bool install(CURL* curl);

  // Shuts down the connection open at this moment, if any. Any thread may
  // call it; a connection opened afterwards is not affected.
  void cut() EXCLUDES(mutex_);

  // The origin of the request libcurl makes next ("https://host:port"; empty
  // for one that no connection is ever opened ahead for): set before each
  // request.
  void set_origin(std::string origin) { origin_ = std::move(origin); }

  // Opens a connection for a later request of `origin`, without waiting for
  // it to be made, unless one is held for it already; a connection held for
  // another origin is closed. Does nothing when no connection of `origin`
  // was made yet (where to connect is not known), or `origin` is empty.
  void open_ahead(const std::string& origin);
  // While on, every connection libcurl opens is followed at once by one
  // opened ahead for the same origin, for the request after it: a fetcher
  // then has two connections open, the one in use and the next one.
  void set_ahead_while_fetching(bool on) { ahead_while_fetching_ = on; }
  // Closes the connection held ahead when it is older than kAheadLifetime.
  void expire_ahead();
  void close_ahead();
  // Connections opened ahead that libcurl took, over this object's life.
  int taken_ahead() const { return taken_ahead_; }

 private:
  struct Address {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    socklen_t length = 0;
    sockaddr_storage bytes{};
    bool operator==(const Address& other) const;
  };
  struct Ahead {
    curl_socket_t socket;
    std::string origin;
    Address address;
    Clock::time_point opened;
  };

  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int socket_options(void* self, curl_socket_t socket, curlsocktype purpose);
  static int close_socket(void* self, curl_socket_t socket);
  // The connection held ahead for a request of origin_ to `address`, made
  // and not closed by its server; CURL_SOCKET_BAD otherwise (the held one,
  // if any, is then closed).
  curl_socket_t take_ahead(const Address& address) EXCLUDES(mutex_);
  void remember(const Address& address);
  void close_counted(curl_socket_t socket);

  const std::chrono::milliseconds connect_timeout_;
  ConnectionCount& count_;
  // Held while the connection in use is recorded, forgotten, closed or
  // shut down, so that cut() never shuts down a socket number that was
  // closed and given to another file meanwhile.
  Mutex mutex_;
  curl_socket_t socket_ GUARDED_BY(mutex_) = CURL_SOCKET_BAD;  // the connection in use

  // The fetcher's thread alone:
  std::string origin_;
  std::map<std::string, Address> last_address_;  // by origin
  std::optional<Ahead> ahead_;
  curl_socket_t handed_ahead_ = CURL_SOCKET_BAD;  // libcurl must not connect it again
  bool ahead_while_fetching_ = false;
  int taken_ahead_ = 0;
};

}  // namespace tovarin
