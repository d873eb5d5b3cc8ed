#include "tests/support/nginx_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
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

NginxServer::NginxServer(std::filesystem::path doc_root, std::string address, NginxOptions options)
    : doc_root_(std::filesystem::absolute(std::move(doc_root))), address_(std::move(address)), options_(options) {
  const std::filesystem::path dir = work_.path();
  if (accepts_connections(address_, 80)) {
    throw std::runtime_error("another server already listens on " + address_ + ":80");
  }
  write_configuration();
  const std::filesystem::path out_path = dir / "nginx.out";
  nginx_.emplace(std::vector<std::string>{kNginx, "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                                          (dir / "error.log").string()},
                 ChildOptions{.output_file = out_path, .server = true});

  const auto deadline = Clock::now() + 10s;
  for (;;) {
    if (!nginx_->running()) {
      throw std::runtime_error("nginx " + nginx_->finish(0ms).how_it_ended() + " at start for " + address_ +
                               ":80; nginx must run as root to bind port 80.\nerror log:\n" + error_log() +
                               "\noutput:\n" + read_file(out_path));
    }
    if (accepts_connections(address_, 80)) return;
    if (Clock::now() >= deadline) {
      throw std::runtime_error("nginx did not accept connections on " + address_ + ":80 within 10 s.\nerror log:\n" +
                               error_log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

// SIGQUIT: a graceful stop that finishes the requests in hand.
NginxServer::~NginxServer() { nginx_->stop(SIGQUIT, 5s); }

std::string NginxServer::url(std::string_view path) const { return "http://" + address_ + std::string(path); }

std::string NginxServer::error_log() const { return read_file(work_.path() / "error.log"); }

void NginxServer::write_configuration() const {
  const std::filesystem::path dir = work_.path();
  std::filesystem::create_directories(dir / "tmp");
  std::ostringstream conf;
  conf << "daemon off;\n"
       << "master_process on;\n"
       << "worker_processes " << options_.worker_processes << ";\n";
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "lock_file " << (dir / "nginx.lock").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << " warn;\n"
       << "events {\n  worker_connections 1024;\n  accept_mutex off;\n}\n"
       << "http {\n"
       << "  types {\n    text/html html htm;\n    text/plain txt;\n  }\n"
       << "  default_type application/octet-stream;\n"
       // The access log's format (tests/support/access_log.h).
       << "  log_format tovarin '$request_method $request_uri $status';\n";
  if (options_.access_log) {
    conf << "  access_log " << (dir / "access.log").string() << " tovarin;\n";
  } else {
    conf << "  access_log off;\n";
  }
  conf << "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
       << "  keepalive_timeout 0;\n"
       << "  server_tokens off;\n"
       << "  client_body_temp_path " << (dir / "tmp/client_body").string() << ";\n"
       << "  proxy_temp_path " << (dir / "tmp/proxy").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "tmp/fastcgi").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "tmp/uwsgi").string() << ";\n"
       << "  scgi_temp_path " << (dir / "tmp/scgi").string() << ";\n"
       << "  server {\n"
       << "    listen " << address_ << ":80 default_server;\n"
       << "    server_name _;\n"
       << "    root " << doc_root_.string() << ";\n"
       << "    index index.html;\n"
       << "  }\n"
       << "}\n";
  work_.write("nginx.conf", conf.str());
}

std::vector<AccessLogEntry> NginxServer::access_log() const { return read_access_log(work_.path() / "access.log"); }

std::vector<std::string> NginxServer::requested_targets() const {
  std::vector<std::string> targets;
  for (AccessLogEntry& entry : access_log()) targets.push_back(std::move(entry.target));
  return targets;
}

void write_site(const std::filesystem::path& doc_root, const std::map<std::string, std::string>& site) {
  for (const auto& [path, content] : site) {
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    write_file(doc_root / relative, content);
  }
}

}  // namespace tovarin::test
