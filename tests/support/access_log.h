#pragma once
// The access logs of the test servers (nginx, squid), read one way. Each
// server is configured to log one request a line as
//
//   METHOD TARGET STATUS [RESULT] [SESSION]
//
// "GET /a.html 200 ." (nginx, with whether TLS resumed a session: "r" when
// it did, "." when not and on plain http), "GET http://site.test/a.html 200
// TCP_MISS" (squid, with its result code).

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tovarin::test {

struct AccessLogEntry {
  std::string method;  // "GET", "CONNECT", ...
  // The request target as the client sent it, bytes unescaped: "/a.html?q",
  // "http://host/path?query" through a proxy, "host:port" for CONNECT.
  std::string target;
  int status = 0;      // the status sent to the client (200 for an established tunnel)
  std::string result;  // a proxy's result code ("TCP_MISS", "TCP_TUNNEL", "TCP_DENIED", ...); empty for nginx
  // Whether the request came on a TLS connection that resumed an earlier
  // session (nginx's "r"); false on plain http, for a full handshake and for
  // squid.
  bool session_reused = false;
};

// The requests of a log, in the order they were logged. A last field "r" or
// "." is the session's; then the target is everything between the method
// and the status, with the bytes nginx writes as \xHH (those outside
// printable ASCII, '"' and '\') unescaped, and a last field that is not a
// number is the result. Lines without method, target and status are passed
// over; a missing file has no requests.
std::vector<AccessLogEntry> read_access_log(const std::filesystem::path& log);

// The entries from the `mark`-th on (a count of entries taken before).
std::vector<AccessLogEntry> entries_since(std::vector<AccessLogEntry> log, std::size_t mark);

// How many of `site_targets` the GET requests of `log` reached.
std::size_t pages_reached(const std::vector<AccessLogEntry>& log, const std::set<std::string>& site_targets);

}  // namespace tovarin::test
