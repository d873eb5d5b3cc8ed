/*
 * Decides whether this process may bind port 80 by binding it on the probe address and closing it
 * again, and keeps the first answer for the rest of the process. An empty string means yes; any
 * other text says why not.
 */
#include "tests/support/privileged_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/loopback_addresses.h"

namespace tovarin::test {

std::string ask_about_privileged_ports() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket to try port 80 with: ") + std::strerror(errno);
  // Where another probe holds the port at this moment, the bind fails with
  // EADDRINUSE: this process could have had it all the same.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  ::inet_pton(AF_INET, kPrivilegedPortProbeHost, &address.sin_addr);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is saved before close(), which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (result == 0 || error == EADDRINUSE) return {};
  if (error == EACCES || error == EPERM) {
    return "needs to serve on ports 80 and 443, which this user may not bind (run the tests as root, as "
           "tools/test.sh does)";
  }
  // Any other bind error ends here, with the system's message for it.
  return std::string("cannot bind port 80 of ") + kPrivilegedPortProbeHost + ": " + std::strerror(error);
}

const std::string& privileged_ports_unavailable() {
  // A function-local static: computed on the first call, with a thread-safe start, and reused
  // after that.
  static const std::string reason = ask_about_privileged_ports();
  return reason;
}

}  // namespace tovarin::test
