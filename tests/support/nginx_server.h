#pragma once
// A real nginx serving a directory on port 80 of one loopback address, for
// tests and benchmarks that crawl whole sites (links in pages carry no port,
// so a crawled site must sit on port 80), and on port 443 of the same address
// with TLS when given a certificate. Each server gets its own loopback
// address (tests/support/loopback_addresses.h) so that servers of tests
// running side by side never meet. Ports 80 and 443 need root: a test that
// starts one calls TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS() first
// (tests/support/privileged_ports.h). Everything nginx writes (pid, logs,
// temporary files) stays in a temporary directory of its own.
//
//   tovarin::test::NginxServer nginx(root.path(), kCommandSiteHost);
//   ... crawl nginx.url("/") ...
//   EXPECT_EQ(nginx.requested_targets(), (std::vector<std::string>{"/", "/a.html"}));
//
//   tovarin::test::TestCertificateAuthority ca;
//   const auto cert = ca.issue("site", {}, {kNginxTlsHost});
//   tovarin::test::NginxServer tls(root.path(), kNginxTlsHost,
//                                  {.tls_cert_file = cert.cert_file, .tls_key_file = cert.key_file});
//   ... fetch tls.https_url("/a.html") trusting ca.ca_file() ...
//   tls.access_log().back().session_reused   // whether TLS resumed a session

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/access_log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tovarin::test {

struct NginxOptions {
  // Log every request (method and target) so tests can tell what was fetched.
  bool access_log = true;
  int worker_processes = 1;
  // Both set: nginx also serves https on port 443 with this certificate (PEM,
  // the chain after it if any) and key: TLS 1.2 and 1.3, HTTP/1.x only (no
  // HTTP/2), connections kept alive as on port 80, as nginx keeps them by
  // default (75 s), sessions resumable from a shared cache and from session
  // tickets.
  std::string tls_cert_file{};
  std::string tls_key_file{};
  // Every request is answered by the file named by the last segment of its
  // path: "/a/b/c" and "/c" by the file "c" of the document root, a path
  // ending in "/" by index.html; a missing file is a 404. For sites whose
  // addresses grow by one segment per level (make_relative_web_site).
  bool by_last_segment = false;
};

class NginxServer {
 public:
  // Starts /usr/sbin/nginx serving `doc_root` on `address`:80 (and :443 with
  // TLS) and waits (at most about 10 s) until it accepts connections on
  // each. Throws std::runtime_error, with nginx's error log, when it does
  // not, and std::invalid_argument when only one of the TLS files is given.
  NginxServer(std::filesystem::path doc_root, std::string address, NginxOptions options = {});
  // Stops nginx: SIGQUIT, then SIGTERM, then SIGKILL, each wait bounded.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  const std::string& address() const { return address_; }
  // "http://ADDRESS" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // "https://ADDRESS" followed by `path` (with TLS only).
  std::string https_url(std::string_view path = "/") const;
  bool serves_tls() const { return !options_.tls_cert_file.empty(); }

  // The requests served so far, in the order nginx logged them.
  std::vector<AccessLogEntry> access_log() const;
  // Just the request targets of access_log().
  std::vector<std::string> requested_targets() const;
  // The number of requests logged so far; a mark for access_log_since().
  std::size_t request_count() const { return access_log().size(); }
  std::vector<AccessLogEntry> access_log_since(std::size_t mark) const { return entries_since(access_log(), mark); }
  // nginx logs a request once its last byte has left, which a client next to
  // it may read before the line is written. The log once it holds at least
  // `count` requests, or when `timeout` has passed (then it may hold fewer);
  // and the log once it has not grown for `quiet` (within `timeout`), for a
  // test that does not know how many requests to expect.
  std::vector<AccessLogEntry> wait_for_log(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<AccessLogEntry> settled_log(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::string error_log() const;

 private:
  void write_configuration() const;
  // What the http and https servers share: the document root and how paths
  // map to its files.
  std::string site_configuration() const;

  std::filesystem::path doc_root_;
  std::string address_;
  NginxOptions options_;
  TempDir work_;
  std::optional<ChildProcess> nginx_;  // after work_: ends before its directory goes
};

// Writes every page of `site` (path from the site's root, such as
// "/index.html" or "c/a.html" → content) under `doc_root`.
void write_site(const std::filesystem::path& doc_root, const std::map<std::string, std::string>& site);

}  // namespace tovarin::test
