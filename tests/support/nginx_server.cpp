#include "tests/support/nginx_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/server_process.h"

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx writes bytes outside printable ASCII, '"' and '\' as \xHH.
std::string unescape_log_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      const std::string hex(field.substr(i + 2, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

NginxServer::NginxServer(std::filesystem::path doc_root, std::string address, NginxOptions options)
    : doc_root_(std::filesystem::absolute(std::move(doc_root))), address_(std::move(address)), options_(options) {
  start();
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url(std::string_view path) const { return "http://" + address_ + std::string(path); }

std::string NginxServer::error_log() const { return read_file(work_.path() / "error.log"); }

void NginxServer::start() {
  const std::filesystem::path dir = work_.path();
  if (accepts_connections(address_, 80)) {
    error_ = "another server already listens on " + address_ + ":80";
    return;
  }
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
  {
    std::ofstream out(dir / "nginx.conf");
    out << conf.str();
  }

  const std::string prefix = dir.string() + "/";
  const std::string conf_path = (dir / "nginx.conf").string();
  const std::string err_path = (dir / "error.log").string();
  const std::filesystem::path out_path = dir / "nginx.out";
  try {
    pid_ = spawn_server({kNginx, "-p", prefix, "-c", conf_path, "-e", err_path}, out_path);
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }

  const auto deadline = Clock::now() + 10s;
  for (;;) {
    int status = 0;
    if (server_exited(pid_, status)) {
      pid_ = -1;
      error_ = "nginx exited at start (status " + std::to_string(status) + ") for " + address_ +
               ":80; nginx must run as root to bind port 80.\nerror log:\n" + error_log() +
               "\noutput:\n" + read_file(out_path);
      return;
    }
    if (accepts_connections(address_, 80)) return;
    if (Clock::now() >= deadline) {
      error_ = "nginx did not accept connections on " + address_ + ":80 within 10 s.\nerror log:\n" + error_log();
      stop();
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

void NginxServer::stop() {
  // SIGQUIT: a graceful stop that finishes the requests in hand.
  stop_server(pid_, SIGQUIT, 5s);
  pid_ = -1;
}

std::vector<AccessLogEntry> NginxServer::access_log() const {
  std::vector<AccessLogEntry> entries;
  for (const std::string& line : file_lines(work_.path() / "access.log")) {
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string::npos || last <= first) continue;
    AccessLogEntry entry;
    entry.method = line.substr(0, first);
    entry.target = unescape_log_field(std::string_view(line).substr(first + 1, last - first - 1));
    entry.status = std::atoi(line.c_str() + last + 1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> NginxServer::requested_targets() const {
  std::vector<std::string> targets;
  for (AccessLogEntry& entry : access_log()) targets.push_back(std::move(entry.target));
  return targets;
}

std::vector<AccessLogEntry> NginxServer::access_log_since(std::size_t mark) const {
  std::vector<AccessLogEntry> entries = access_log();
  if (mark >= entries.size()) return {};
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(mark));
  return entries;
}

void write_site(const std::filesystem::path& doc_root, const std::map<std::string, std::string>& site) {
  for (const auto& [path, content] : site) {
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    const std::filesystem::path file = doc_root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
}

}  // namespace tovarin::test
