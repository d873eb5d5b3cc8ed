#include "engine/connection_sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tovarin {

bool ConnectionSockets::install(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ConnectionSockets::open_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::close_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
}

bool ConnectionSockets::begin_request(std::string route) {
  route_ = std::move(route);
  answered_ = false;
  return servers_.begin_fetch(this, route_);
}

curl_socket_t ConnectionSockets::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* sockets = static_cast<ConnectionSockets*>(self);
  // An interrupted fetch opens nothing more, not even to send its request
  // again after a kept connection died.
  if (sockets->interrupt_ != nullptr && sockets->interrupt_->load()) return CURL_SOCKET_BAD;
  // Not inherited by programs the process starts (the desktop's browser).
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  try {
    sockets->servers_.opened(sockets, socket, PeerAddress::of(*address), sockets->route_);
  } catch (...) {
    // Not known, so not cut or counted: not used either.
    close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int ConnectionSockets::close_socket(void* self, curl_socket_t socket) {
  // Forgotten first, so that no cut shuts down this number once it is
  // closed and given to another file.
  static_cast<ConnectionSockets*>(self)->servers_.closed(socket);
  return close(socket);
}

}  // namespace tovarin
