// A library a benchmark preloads into a client it runs (LD_PRELOAD), so that
// it can tell how many connections the client made to one server on this
// machine without standing between them (a relay on loopback would slow
// every request it carries). bench/connection_counter.h starts clients with
// it and reads what it counted.
//
// It passes every call on to the C library and, for the sockets connected to
// the server named by TOVARIN_BENCH_COUNT_PEER ("IPV4:PORT"), counts in the
// file named by TOVARIN_BENCH_COUNT_TO (ConnectionFigures, mapped shared, so
// that the figures survive however the client ends):
//  - opened: connect() calls that began a connection (0, or EINPROGRESS),
//    and sendto() calls that began one with TCP Fast Open (as wget2 does);
//  - carried: those connections on which the client then wrote a byte (the
//    client's request, or its TLS handshake first);
//  - open, peak: connections open now and the most at once, a connection
//    counting as open until the client closes it or shuts down its sending
//    half (when the server sees the client's end, as a relay counts).
// Without both variables it counts nothing. File descriptors from
// kTrackedDescriptors on are not counted.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench/connection_figures.h"

namespace {

using tovarin::bench::ConnectionFigures;

constexpr int kTrackedDescriptors = 1 << 16;
// A descriptor's state: not a counted connection; connected, nothing
// written yet; a byte written.
enum : unsigned char { kNone = 0, kConnected = 1, kCarried = 2 };

std::atomic<unsigned char> g_state[kTrackedDescriptors];
ConnectionFigures* g_figures = nullptr;
in_addr g_peer_address{};
in_port_t g_peer_port = 0;

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The real functions, found at the first call (another library's
// constructor may call them before this one's has run).
#define TOVARIN_REAL(name)                                                                   \
  static const auto real = next_definition<decltype(&::name)>(#name);                        \
  if (real == nullptr) {                                                                     \
    errno = ENOSYS;                                                                          \
    return -1;                                                                               \
  }

__attribute__((constructor)) void start_counting() {
  const char* to = std::getenv("TOVARIN_BENCH_COUNT_TO");
  const char* peer = std::getenv("TOVARIN_BENCH_COUNT_PEER");
  if (to == nullptr || peer == nullptr) return;
  const char* colon = std::strrchr(peer, ':');
  if (colon == nullptr) return;
  char address[INET_ADDRSTRLEN] = {};
  const std::size_t length = static_cast<std::size_t>(colon - peer);
  if (length >= sizeof address) return;
  std::memcpy(address, peer, length);
  if (inet_pton(AF_INET, address, &g_peer_address) != 1) return;
  g_peer_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  const int fd = ::open(to, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(nullptr, sizeof(ConnectionFigures), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map != MAP_FAILED) g_figures = static_cast<ConnectionFigures*>(map);
}

bool tracked(int fd) { return g_figures != nullptr && fd >= 0 && fd < kTrackedDescriptors; }

bool is_peer(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || address->sa_family != AF_INET) {
    return false;
  }
  sockaddr_in in;
  std::memcpy(&in, address, sizeof in);
  return in.sin_port == g_peer_port && in.sin_addr.s_addr == g_peer_address.s_addr;
}

// A connection to the server has begun on `fd`.
void begun(int fd) {
  if (g_state[fd].exchange(kConnected) != kNone) return;
  g_figures->opened.fetch_add(1);
  const int now = g_figures->open.fetch_add(1) + 1;
  int peak = g_figures->peak.load();
  while (now > peak && !g_figures->peak.compare_exchange_weak(peak, now)) {
  }
}

// The connection on `fd` has ended for the server (closed or shut down).
void ended(int fd) {
  if (!tracked(fd)) return;
  if (g_state[fd].exchange(kNone) != kNone) g_figures->open.fetch_sub(1);
}

void wrote(int fd, long result) {
  if (result <= 0 || !tracked(fd)) return;
  unsigned char expected = kConnected;
  if (g_state[fd].compare_exchange_strong(expected, kCarried)) g_figures->carried.fetch_add(1);
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length) {
  TOVARIN_REAL(connect)
  const int result = real(fd, address, length);
  if (tracked(fd) && is_peer(address, length) && (result == 0 || errno == EINPROGRESS)) begun(fd);
  return result;
}

int close(int fd) {
  TOVARIN_REAL(close)
  ended(fd);
  return real(fd);
}

int shutdown(int fd, int how) noexcept {
  TOVARIN_REAL(shutdown)
  const int result = real(fd, how);
  if (result == 0 && how != SHUT_RD) ended(fd);
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  TOVARIN_REAL(write)
  const ssize_t result = real(fd, data, size);
  const int saved = errno;
  wrote(fd, result);
  errno = saved;
  return result;
}

ssize_t writev(int fd, const iovec* parts, int count) {
  TOVARIN_REAL(writev)
  const ssize_t result = real(fd, parts, count);
  const int saved = errno;
  wrote(fd, result);
  errno = saved;
  return result;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  TOVARIN_REAL(send)
  const ssize_t result = real(fd, data, size, flags);
  const int saved = errno;
  wrote(fd, result);
  errno = saved;
  return result;
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t length) {
  TOVARIN_REAL(sendto)
  const ssize_t result = real(fd, data, size, flags, to, length);
  const int saved = errno;
  if ((flags & MSG_FASTOPEN) != 0 && tracked(fd) && is_peer(to, length) && (result >= 0 || saved == EINPROGRESS)) {
    begun(fd);
  }
  wrote(fd, result);
  errno = saved;
  return result;
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  TOVARIN_REAL(sendmsg)
  const ssize_t result = real(fd, message, flags);
  const int saved = errno;
  wrote(fd, result);
  errno = saved;
  return result;
}

}  // extern "C"
