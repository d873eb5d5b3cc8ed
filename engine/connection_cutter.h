#pragma once
// The socket of a fetch's connection, kept so that another thread can cut
// it. An interrupted fetch otherwise ends only at libcurl's next progress
// call, which comes about once a second while a server is silent; a
// connection shut down ends the fetch at once, with what it has read.

#include <curl/curl.h>

#include <mutex>

namespace tovarin {

class ConnectionCutter {
 public:
  ConnectionCutter() = default;
  ConnectionCutter(const ConnectionCutter&) = delete;
  ConnectionCutter& operator=(const ConnectionCutter&) = delete;

  // Has libcurl open and close the sockets of `curl` through this object,
  // which must outlive the handle's use. False when libcurl refused.
  bool install(CURL* curl);

  // Shuts down the connection open at this moment, if any. Any thread may
  // call it; a connection opened afterwards is not affected.
  void cut();

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t socket);

  std::mutex mutex_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;  // guarded by mutex_
};

}  // namespace tovarin
