#include "engine/connection_cutter.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tovarin {

bool ConnectionCutter::install(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ConnectionCutter::open_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionCutter::close_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
}

void ConnectionCutter::cut() {
  // Under the lock the socket cannot be closed (and its number reused)
  // before it is shut down.
  std::lock_guard lock(mutex_);
  if (socket_ != CURL_SOCKET_BAD) shutdown(socket_, SHUT_RDWR);
}

curl_socket_t ConnectionCutter::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  // Not inherited by programs the process starts (the desktop's browser).
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  auto* cutter = static_cast<ConnectionCutter*>(self);
  std::lock_guard lock(cutter->mutex_);
  cutter->socket_ = socket;
  return socket;
}

int ConnectionCutter::close_socket(void* self, curl_socket_t socket) {
  auto* cutter = static_cast<ConnectionCutter*>(self);
  std::lock_guard lock(cutter->mutex_);
  if (cutter->socket_ == socket) cutter->socket_ = CURL_SOCKET_BAD;
  return close(socket);
}

}  // namespace tovarin
