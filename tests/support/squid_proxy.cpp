#include "tests/support/squid_proxy.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSquid = "/usr/sbin/squid";
// A free port can be taken by someone else between asking and squid's bind.
constexpr int kStartAttempts = 3;

// Run as root, squid gives up root for this user, which must be able to
// write the logs in the work directory.
const passwd* unprivileged_user() {
  if (const passwd* user = ::getpwnam("proxy")) return user;
  return ::getpwnam("nobody");
}

// Whether the log holds squid's line saying it accepts connections at the
// endpoint, given as " local=ADDRESS:PORT ".
bool accepting_line(const std::filesystem::path& log, const std::string& endpoint) {
  for (const std::string& line : file_lines(log)) {
    if (line.find("Accepting HTTP Socket connections") != std::string::npos &&
        line.find(endpoint) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

SquidProxy::SquidProxy(SquidOptions options) : options_(std::move(options)) {
  if (::geteuid() == 0) {
    const passwd* user = unprivileged_user();
    if (user == nullptr || ::chown(work_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("squid: no unprivileged user can own " + work_.path().string());
    }
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (start_once()) return;
  }
  throw std::runtime_error("squid did not accept connections on " + options_.listen_address + ":" +
                           std::to_string(port_) + "\ncache log:\n" + cache_log() + "\noutput:\n" +
                           read_file(work_.path() / "squid.out"));
}

SquidProxy::~SquidProxy() { squid_->stop(SIGTERM, 5s); }

std::string SquidProxy::address() const { return "http://" + options_.listen_address + ":" + std::to_string(port_); }

std::string SquidProxy::cache_log() const { return read_file(work_.path() / "cache.log"); }

void SquidProxy::write_configuration() const {
  const std::filesystem::path dir = work_.path();
  std::ostringstream hosts;
  for (const auto& [name, ip] : options_.hosts) hosts << ip << ' ' << name << '\n';
  work_.write("hosts", hosts.str());

  std::ostringstream conf;
  conf << "http_port " << options_.listen_address << ':' << port_ << '\n'
       << "visible_hostname tovarin-test-proxy\n"
       // Loopback clients may go anywhere, loopback origins and any CONNECT
       // port included; nobody else may use the proxy.
       << "acl loopback_clients src 127.0.0.0/8\n"
       << "http_access allow loopback_clients\n"
       << "http_access deny all\n"
       // Every answer comes from the origin.
       << "cache deny all\n"
       << "cache_mem 0 MB\n"
       << "digest_generation off\n"
       // The request as the origin sees it carries no trace of the proxy.
       << "via off\n"
       << "forwarded_for delete\n"
       // Names come from the hosts file; a name it lacks goes to a name
       // server on loopback, so that nothing leaves the machine.
       << "hosts_file " << (dir / "hosts").string() << '\n'
       << "dns_nameservers 127.0.0.1\n"
       << "dns_timeout 5 seconds\n"
       // The access log's format (tests/support/access_log.h).
       << "logformat tovarin %rm %ru %>Hs %Ss\n"
       << "access_log stdio:" << (dir / "access.log").string() << " tovarin\n"
       << "strip_query_terms off\n"
       << "cache_log " << (dir / "cache.log").string() << '\n'
       << "cache_store_log none\n"
       << "pid_filename " << (dir / "squid.pid").string() << '\n'
       << "coredump_dir " << dir.string() << '\n'
       << "netdb_filename none\n"
       << "logfile_rotate 0\n"
       << "pinger_enable off\n"
       << "icp_port 0\n"
       << "htcp_port 0\n"
       << "shutdown_lifetime 0 seconds\n";
  if (::geteuid() == 0) {
    if (const passwd* user = unprivileged_user()) conf << "cache_effective_user " << user->pw_name << '\n';
  }
  work_.write("squid.conf", conf.str());
}

bool SquidProxy::start_once() {
  port_ = free_port(options_.listen_address);
  write_configuration();
  squid_.emplace(std::vector<std::string>{kSquid, "-N", "-f", (work_.path() / "squid.conf").string()},
                 ChildOptions{.output_file = work_.path() / "squid.out", .server = true});
  const std::string listening = " local=" + options_.listen_address + ":" + std::to_string(port_) + " ";
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    // Its own word, "Accepting HTTP Socket connections at ... local=ADDRESS:PORT",
    // not a trial connection, which it would log as a request.
    if (squid_->running() && accepting_line(work_.path() / "cache.log", listening)) return true;
    if (!squid_->running() || Clock::now() >= deadline) {
      squid_.reset();
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<AccessLogEntry> SquidProxy::access_log() const { return read_access_log(work_.path() / "access.log"); }

std::vector<AccessLogEntry> SquidProxy::wait_for_log(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<AccessLogEntry> entries = access_log();
    if (entries.size() >= count || Clock::now() >= deadline) return entries;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tovarin::test
