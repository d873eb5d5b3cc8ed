#pragma once
// A real forward proxy for tests: Debian's squid, run in the foreground on a
// loopback address and a free port, with a configuration of its own in a
// temporary directory (no cache, logs and pid file in that directory). It
// lets loopback clients fetch from any address, loopback servers included,
// and tunnels CONNECT to any port. Host names it is asked for are looked up
// in its own hosts file first, so made-up names of sites served on loopback
// can be handed to it.
//
//   tovarin::test::SquidProxy proxy({.hosts = {{"site.test", nginx.address()}}});
//   // fetch "http://site.test/page.html" through proxy.address() ...
//   proxy.wait_for_log(1);  // {"GET", "http://site.test/page.html", 200, "TCP_MISS"}

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/access_log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tovarin::test {

struct SquidOptions {
  // The loopback address the proxy listens on (its port is a free one).
  std::string listen_address = "127.0.0.1";
  // Host name → IPv4 address, written to the proxy's hosts file.
  std::map<std::string, std::string> hosts{};
};

class SquidProxy {
 public:
  // Writes the configuration, starts /usr/sbin/squid and waits (at most about
  // 10 s) until it accepts connections. Throws std::runtime_error, with the
  // proxy's own log, when it does not.
  explicit SquidProxy(SquidOptions options = {});
  // Stops squid (SIGTERM; it takes about 2 s to close down), then SIGKILL
  // when it has not ended within a few seconds.
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  // "http://ADDRESS:PORT", the form a proxy option takes.
  std::string address() const;
  const std::string& host() const { return options_.listen_address; }
  std::uint16_t port() const { return port_; }

  // The requests logged so far, in the order they ended, each with squid's
  // result code. Squid logs a request once it is over, which can be a
  // moment after the client has its answer: wait_for_log waits for the ones
  // a test expects.
  std::vector<AccessLogEntry> access_log() const;
  // The log once it holds at least `count` requests, or when `timeout` has
  // passed (then it may hold fewer).
  std::vector<AccessLogEntry> wait_for_log(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Squid's own messages (start-up, errors).
  std::string cache_log() const;

 private:
  void write_configuration() const;
  bool start_once();

  SquidOptions options_;
  TempDir work_;
  std::optional<ChildProcess> squid_;  // after work_: ends before its directory goes
  std::uint16_t port_ = 0;
};

}  // namespace tovarin::test
