/*
 * Runs nginx as a child process serving a directory for one test. The constructor checks the TLS
 * options, refuses when something already listens on port 80 (or 443), writes nginx.conf into its
 * own temporary directory, starts nginx in the foreground, and polls until each port accepts
 * connections. The configuration logs each request in the format read by read_access_log, and
 * every log accessor reads that file again on each call, so it shows requests served since the
 * last read. The destructor asks nginx to stop with SIGQUIT, bounded at 5 s.
 */
#include "tests/support/nginx_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

// The document root is made absolute so that the root written into the configuration does not
// depend on the current directory.
NginxServer::NginxServer(std::filesystem::path doc_root, std::string address, NginxOptions options)
    : doc_root_(std::filesystem::absolute(std::move(doc_root))), address_(std::move(address)), options_(options) {
  const std::filesystem::path dir = work_.path();
  // Exactly one of the two files set is refused; both empty means plain http only.
  if (options_.tls_cert_file.empty() != options_.tls_key_file.empty()) {
    throw std::invalid_argument("nginx needs both a certificate and its key for TLS");
  }
  std::vector<std::uint16_t> ports = {80};
  if (serves_tls()) ports.push_back(443);
  for (std::uint16_t port : ports) {
    // Checked before starting, because the readiness loop below would otherwise take another
    // server's answer for nginx's.
    if (accepts_connections(address_, port)) {
      throw std::runtime_error("another server already listens on " + address_ + ":" + std::to_string(port));
    }
  }
  // Written before nginx starts, since nginx reads it at launch.
  write_configuration();
  const std::filesystem::path out_path = dir / "nginx.out";
  // The prefix ends in "/", and -e names error.log on the command line as well as in the
  // configuration.
  nginx_.emplace(std::vector<std::string>{kNginx, "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                                          (dir / "error.log").string()},
                 ChildOptions{.output_file = out_path, .server = true});

  // Each port in turn, all within one deadline.
  const auto deadline = Clock::now() + 10s;
  // One deadline for all ports: if port 80 takes 9 s to answer, port 443 has about 1 s left.
  for (std::uint16_t port : ports) {
    for (;;) {
      // nginx having exited, typically when it cannot bind, fails at once with its logs rather
      // than waiting out the deadline.
      if (!nginx_->running()) {
        throw std::runtime_error("nginx " + nginx_->finish(0ms).how_it_ended() + " at start for " + address_ +
                                 "; nginx must run as root to bind ports 80 and 443.\nerror log:\n" + error_log() +
                                 "\noutput:\n" + read_file(out_path));
      }
      if (accepts_connections(address_, port)) break;
      if (Clock::now() >= deadline) {
        throw std::runtime_error("nginx did not accept connections on " + address_ + ":" + std::to_string(port) +
                                 " within 10 s.\nerror log:\n" + error_log());
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

// SIGQUIT: a graceful stop that finishes the requests in hand.
NginxServer::~NginxServer() { nginx_->stop(SIGQUIT, 5s); }

// No port in the address: http is on 80 and https on 443, the schemes' defaults.
std::string NginxServer::url(std::string_view path) const { return "http://" + address_ + std::string(path); }

std::string NginxServer::https_url(std::string_view path) const {
  return "https://" + address_ + std::string(path);
}

// Reads the log again every 10 ms; a count of 0 returns the first read at once.
std::vector<AccessLogEntry> NginxServer::wait_for_log(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<AccessLogEntry> entries = access_log();
    if (entries.size() >= count || Clock::now() >= deadline) return entries;
    std::this_thread::sleep_for(10ms);
  }
}

// since resets whenever the number of entries changes. Example: with quiet at 200 ms and entries
// landing at 0 and 50 ms, the log is returned at about 250 ms. Only the count is compared.
std::vector<AccessLogEntry> NginxServer::settled_log(std::chrono::milliseconds quiet,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::vector<AccessLogEntry> entries = access_log();
  auto since = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(10ms);
    std::vector<AccessLogEntry> now = access_log();
    if (now.size() != entries.size()) {
      entries = std::move(now);
      since = Clock::now();
    }
    // The deadline bounds a log that keeps growing.
    if (Clock::now() - since >= quiet || Clock::now() >= deadline) return entries;
  }
}

std::string NginxServer::error_log() const { return read_file(work_.path() / "error.log"); }

void NginxServer::write_configuration() const {
  const std::filesystem::path dir = work_.path();
  std::filesystem::create_directories(dir / "tmp");
  std::ostringstream conf;
  conf << "daemon off;\n"
       << "master_process on;\n"
       << "worker_processes " << options_.worker_processes << ";\n";
  // nginx is told to run workers as root only when this process already is root.
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "lock_file " << (dir / "nginx.lock").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << " warn;\n"
       << "events {\n  worker_connections 1024;\n  accept_mutex off;\n}\n"
       << "http {\n"
       << "  types {\n    text/html html htm;\n    text/plain txt;\n  }\n"
       << "  default_type application/octet-stream;\n"
       // The access log's format (tests/support/access_log.h). nginx leaves
       // $ssl_session_reused unset on plain http, which would log "-": the
       // map makes that "." as for a TLS session made anew.
       << "  map $ssl_session_reused $tovarin_session_reused {\n    r r;\n    default .;\n  }\n"
       << "  log_format tovarin '$request_method $request_uri $status $tovarin_session_reused';\n";
  // With the access log off, no access.log is written, so the log accessors have nothing of this
  // server's to read.
  if (options_.access_log) {
    conf << "  access_log " << (dir / "access.log").string() << " tovarin;\n";
  } else {
    conf << "  access_log off;\n";
  }
  conf << "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
       // Connections are kept alive as nginx does by default, so that a
       // client may reuse them as it would a real site's.
       << "  keepalive_timeout 75s;\n"
       << "  server_tokens off;\n"
       << "  client_body_temp_path " << (dir / "tmp/client_body").string() << ";\n"
       << "  proxy_temp_path " << (dir / "tmp/proxy").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "tmp/fastcgi").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "tmp/uwsgi").string() << ";\n"
       << "  scgi_temp_path " << (dir / "tmp/scgi").string() << ";\n"
       << "  server {\n"
       << "    listen " << address_ << ":80 default_server;\n"
       << "    server_name _;\n"
       << site_configuration() << "  }\n";
  // The https server gets the same site configuration as the http one, so both answer every path
  // alike.
  if (serves_tls()) {
    conf << "  server {\n"
         << "    listen " << address_ << ":443 ssl default_server;\n"
         << "    server_name _;\n"
         << "    ssl_certificate " << std::filesystem::absolute(options_.tls_cert_file).string() << ";\n"
         << "    ssl_certificate_key " << std::filesystem::absolute(options_.tls_key_file).string() << ";\n"
         << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    ssl_session_cache shared:tovarin:1m;\n"
         << "    ssl_session_tickets on;\n"
         << site_configuration() << "  }\n";
  }
  conf << "}\n";
  work_.write("nginx.conf", conf.str());
}

std::string NginxServer::site_configuration() const {
  std::ostringstream site;
  site << "    root " << doc_root_.string() << ";\n"
       << "    index index.html;\n";
  // With by_last_segment, "/a/b/c" is answered by the file "c", and "/a/" by index.html.
  if (options_.by_last_segment) {
    // Regular expression locations are tried in order: a path ending in "/"
    // first, then any other by its last segment.
    site << "    location ~ /$ {\n      try_files /index.html =404;\n    }\n"
         << "    location ~ ([^/]+)$ {\n      try_files /$1 =404;\n    }\n";
  }
  return site.str();
}

std::vector<AccessLogEntry> NginxServer::access_log() const { return read_access_log(work_.path() / "access.log"); }

std::vector<std::string> NginxServer::requested_targets() const {
  std::vector<std::string> targets;
  // The temporary vector lives through the loop, so each target is moved out of it instead of
  // copied.
  for (AccessLogEntry& entry : access_log()) targets.push_back(std::move(entry.target));
  return targets;
}

void write_site(const std::filesystem::path& doc_root, const std::map<std::string, std::string>& site) {
  for (const auto& [path, content] : site) {
    // Leading slashes are stripped because joining a path that starts with "/" to doc_root would
    // replace doc_root: "/index.html" becomes "index.html".
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    write_file(doc_root / relative, content);
  }
}

}  // namespace tovarin::test
