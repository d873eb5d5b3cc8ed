/*
 * Helpers that run a server program in the background for tests: probing a port, picking a free
 * one, forking and exec'ing the program with its output sent to a file, and reaping and stopping
 * it within set times. stop_server escalates through reap_within, which polls server_exited every
 * 5 ms until a deadline. server_exited also counts a pid that is no longer this process's child as
 * ended, so no wait here can hang.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovarin::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fills an IPv4 socket address and returns false when `address` is not dotted IPv4 text;
// "localhost" fails, since inet_pton does no name lookup.
bool make_address(const std::string& address, std::uint16_t port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

bool accepts_connections(const std::string& address, std::uint16_t port) {
  sockaddr_in sa;
  if (!make_address(address, port, sa)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A blocking connect: true only once the handshake completes, while a port nothing listens on is
  // refused at once.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_port(const std::string& address) {
  sockaddr_in sa;
  if (!make_address(address, 0, sa)) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  socklen_t length = sizeof sa;
  // Binding port 0 lets the kernel choose, and getsockname reads back which one; the socket is
  // closed right after, so the port is free only at the moment of asking.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

pid_t spawn_server(const std::vector<std::string>& argv_text, const std::filesystem::path& output_file) {
  if (argv_text.empty()) throw std::runtime_error("spawn_server: no program");
  // Everything the child needs is made before the fork: after it, in a
  // process that may run other threads, only async-signal-safe calls.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = output_file.string();

  // Taken before the fork so the child can tell whether its parent ended before PR_SET_PDEATHSIG
  // took hold.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed for " + argv_text[0]);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // quits with 127 instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // The child inherits the parent's signal mask through fork and exec; clearing it lets SIGTERM,
    // from stop_server or the death signal, reach the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool server_exited(pid_t pid, int& status) {
  status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  // ECHILD means `pid` is no longer a child that can be waited for (already reaped), which also
  // counts as ended.
  return done == pid || (done < 0 && errno == ECHILD);
}

bool reap_within(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (server_exited(pid, status)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// With a grace of 1 s, the longest this waits is about 1 + 2 + 5 = 8 s.
void stop_server(pid_t pid, int first_signal, Clock::duration grace) {
  if (pid <= 0) return;
  ::kill(pid, first_signal);
  if (reap_within(pid, grace)) return;
  ::kill(pid, SIGTERM);
  if (reap_within(pid, 2s)) return;
  ::kill(-pid, SIGKILL);
  reap_within(pid, 5s);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace tovarin::test
