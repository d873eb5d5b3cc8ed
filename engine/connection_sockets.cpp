#include "engine/connection_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovarin {
namespace {

// Origins whose last address is kept: far more than one crawl's hosts at a
// time; past it the memory starts afresh.
constexpr std::size_t kRememberedOrigins = 256;

// Whether `socket`, opened ahead, is fit to carry a request: its connection
// made (waiting for the handshake up to `connect_timeout`) and neither closed
// nor spoken on by its server.
bool fit_for_request(curl_socket_t socket, std::chrono::milliseconds connect_timeout) {
  pollfd p{socket, POLLOUT | POLLIN | POLLRDHUP, 0};
  int ready = poll(&p, 1, 0);
  if (ready == 0) {
    // Still being made: wait for the handshake as libcurl would.
    p.events = POLLOUT;
    const int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(connect_timeout.count(), 600000));
    do {
      ready = poll(&p, 1, wait);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    p.events = POLLOUT | POLLIN | POLLRDHUP;
    if (poll(&p, 1, 0) <= 0) return false;
  }
  if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLIN | POLLNVAL)) != 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return (p.revents & POLLOUT) != 0 && getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool ConnectionSockets::Address::operator==(const Address& other) const {
  return family == other.family && socktype == other.socktype && protocol == other.protocol &&
         length == other.length && std::memcmp(&bytes, &other.bytes, length) == 0;
}

ConnectionSockets::ConnectionSockets(std::chrono::milliseconds connect_timeout, ConnectionCount& count)
    : connect_timeout_(connect_timeout), count_(count) {}

ConnectionSockets::~ConnectionSockets() { close_ahead(); }

bool ConnectionSockets::install(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ConnectionSockets::open_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &ConnectionSockets::socket_options) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::close_socket) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
}

void ConnectionSockets::cut() {
  // Under the lock the socket cannot be closed (and its number reused)
  // before it is shut down.
  MutexLock lock(mutex_);
  if (socket_ != CURL_SOCKET_BAD) shutdown(socket_, SHUT_RDWR);
}

void ConnectionSockets::open_ahead(const std::string& origin) {
  if (ahead_ && ahead_->origin == origin && Clock::now() - ahead_->opened < kAheadLifetime) return;
  close_ahead();
  if (origin.empty()) return;
  const auto known = last_address_.find(origin);
  if (known == last_address_.end()) return;
  const Address& address = known->second;
  // Not inherited by programs the process starts (the desktop's browser);
  // the handshake goes on while the fetcher waits.
  const curl_socket_t socket = ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
  if (socket == CURL_SOCKET_BAD) return;
  count_.opened();
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) != 0 && errno != EINPROGRESS) {
    close_counted(socket);
    return;
  }
  ahead_ = Ahead{socket, origin, address, Clock::now()};
  count_.opened_ahead();
}

void ConnectionSockets::expire_ahead() {
  if (ahead_ && Clock::now() - ahead_->opened >= kAheadLifetime) close_ahead();
}

void ConnectionSockets::close_ahead() {
  if (!ahead_) return;
  close_counted(ahead_->socket);
  ahead_.reset();
}

void ConnectionSockets::close_counted(curl_socket_t socket) {
  close(socket);
  count_.closed();
}

void ConnectionSockets::remember(const Address& address) {
  if (origin_.empty()) return;
  if (last_address_.size() >= kRememberedOrigins && last_address_.find(origin_) == last_address_.end())
    last_address_.clear();
  last_address_[origin_] = address;
}

curl_socket_t ConnectionSockets::take_ahead(const Address& address) {
  if (!ahead_) return CURL_SOCKET_BAD;
  const Ahead ahead = *ahead_;
  ahead_.reset();
  if (!origin_.empty() && ahead.origin == origin_ && ahead.address == address && Clock::now() - ahead.opened < kAheadLifetime) {
    {
      // While the handshake may still be going on, a cut ends the wait.
      MutexLock lock(mutex_);
      socket_ = ahead.socket;
    }
    if (fit_for_request(ahead.socket, connect_timeout_)) return ahead.socket;
  }
  MutexLock lock(mutex_);
  if (socket_ == ahead.socket) socket_ = CURL_SOCKET_BAD;
  close_counted(ahead.socket);
  return CURL_SOCKET_BAD;
}

curl_socket_t ConnectionSockets::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* sockets = static_cast<ConnectionSockets*>(self);
  Address wanted{address->family, address->socktype, address->protocol, 0, {}};
  wanted.length = std::min<socklen_t>(address->addrlen, sizeof wanted.bytes);
  std::memcpy(&wanted.bytes, &address->addr, wanted.length);
  sockets->remember(wanted);

  curl_socket_t socket = sockets->take_ahead(wanted);
  if (socket != CURL_SOCKET_BAD) {
    sockets->handed_ahead_ = socket;
    sockets->count_.taken_ahead();
    ++sockets->taken_ahead_;
  } else {
    socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    sockets->count_.opened();
  }
  {
    MutexLock lock(sockets->mutex_);
    sockets->socket_ = socket;
  }
  // The next request's connection is made while this one's goes on.
  if (sockets->ahead_while_fetching_) sockets->open_ahead(sockets->origin_);
  return socket;
}

int ConnectionSockets::socket_options(void* self, curl_socket_t socket, curlsocktype) {
  auto* sockets = static_cast<ConnectionSockets*>(self);
  return socket == sockets->handed_ahead_ ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int ConnectionSockets::close_socket(void* self, curl_socket_t socket) {
  auto* sockets = static_cast<ConnectionSockets*>(self);
  if (sockets->handed_ahead_ == socket) sockets->handed_ahead_ = CURL_SOCKET_BAD;
  MutexLock lock(sockets->mutex_);
  if (sockets->socket_ == socket) sockets->socket_ = CURL_SOCKET_BAD;
  sockets->count_.closed();
  return close(socket);
}

}  // namespace tovarin
