#pragma once
// The sockets of one fetcher's connections. libcurl opens and closes them
// through this object, which lets the program do what libcurl does not:
//
// - Cut the fetcher's connections from another thread. An interrupted fetch
//   otherwise ends only at libcurl's next progress call, which comes about
//   once a second while a server is silent; a connection shut down ends the
//   fetch at once, with what it has read. A kept connection closes with it.
//
// - Know every connection by the server it goes to (ServerConnections,
//   shared by every fetcher of the program), so that a connection the
//   fetcher keeps for its next request never holds a server that another
//   fetch waits for, and the fetcher keeps one connection at most.
//
// - Refuse a new connection once the fetch is interrupted: libcurl sends a
//   request again on a fresh connection when a kept one died before its
//   answer, and a cut fetch must not.
//
// Nothing thrown here unwinds through libcurl's C frames: a failure in a
// callback refuses the connection (libcurl reports it as not made), and the
// descriptor of a refused connection is closed.
//
// Threading: everything but cut() runs in the fetcher's thread (libcurl
// calls the socket callbacks inside its transfer); cut() may come from any
// thread at any time.

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "engine/server_connections.h"

namespace tovarin {

class ConnectionSockets {
 public:
  // Every connection is known to `servers`, which must outlive this object
  // and the handle it is installed on. While *interrupt is true (nullptr:
  // never) no connection is opened.
  ConnectionSockets(ServerConnections& servers, const std::atomic<bool>* interrupt)
      : servers_(servers), interrupt_(interrupt) {}
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Has libcurl open and close the sockets of `curl` through this object,
  // which must outlive the handle's use. False when libcurl refused.
  bool install(CURL* curl);

  // A request of `route` (its origin and proxy: what a kept connection can
  // carry) begins. A kept connection of another route is closed first.
  // Whether one of this route was kept for it.
  bool begin_request(std::string route);
  // The answer of the request has begun (any number of calls per request).
  void answered() {
    if (!answered_) {
      answered_ = true;
      servers_.answered(this);
    }
  }
  // Acknowledges at once what the connection in use has received. Called
  // when an answer's headers have come on a connection kept alive: there
  // the system delays its acknowledgements (the connection looks
  // interactive), and a server that writes its headers and its body apart,
  // with Nagle's algorithm on (Python's http.server, say), holds the body
  // back until the acknowledgement comes, 40 ms later: every page would wait
  // that long.
  void acknowledge_now() { servers_.acknowledge_now(this); }
  // The request has ended: a connection libcurl keeps is idle now.
  void end_request() { servers_.end_fetch(this); }
  // Closes the kept connection when it holds a server another fetch waits
  // for; how long until the next look (see ServerConnections).
  ServerConnections::Clock::duration release_if_blocking() { return servers_.release_if_blocking(this); }

  // Shuts down every connection of this fetcher, in use or kept. Any thread
  // may call it; a connection opened afterwards is not affected.
  void cut() { servers_.cut_all(this); }

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t socket);

  ServerConnections& servers_;
  const std::atomic<bool>* const interrupt_;
  // The fetcher's thread alone:
  std::string route_;
  bool answered_ = false;
};

}  // namespace tovarin
