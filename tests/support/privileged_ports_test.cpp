// The check behind TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS: it must say yes
// where nginx can have port 80 and no where it cannot, or the tests that
// need the port would fail (instead of skipping) as another user, or skip
// as root. Asked as root and as the user nobody, against the kernel's own
// rule: ports below net.ipv4.ip_unprivileged_port_start need root.

#include "tests/support/privileged_ports.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace tovarin::test {
namespace {

constexpr uid_t kNobody = 65534;

// The first port any user may bind (1024 where the file cannot be read).
int first_unprivileged_port() {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  file >> port;
  return file ? port : 1024;
}

// ask_about_privileged_ports() in a child process that runs as `uid`: the
// answer, or "(no answer)" when the child could not give one within 10 s.
std::string answer_as(uid_t uid) {
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const std::string answer = ask_about_privileged_ports() + "\n";
    const bool written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string answer;
  if (pid > 0) {
    // At most 10 s in all, and as many reads as the answer has bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[256];
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);  // gone already when it answered
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  if (answer.empty() || answer.back() != '\n') return "(no answer)";
  answer.pop_back();
  return answer;
}

TEST(PrivilegedPorts, TheCheckAgreesWithTheKernelForRootAndForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can ask as another user too";
  EXPECT_EQ(answer_as(0), "") << "root may bind every port";
  const bool nobody_may = first_unprivileged_port() <= 80;
  const std::string nobody = answer_as(kNobody);
  ASSERT_NE(nobody, "(no answer)");
  EXPECT_EQ(nobody.empty(), nobody_may) << nobody;
  if (!nobody_may) {
    EXPECT_NE(nobody.find("run the tests as root"), std::string::npos) << nobody;
  }
  // As root, every test that needs the ports runs.
  EXPECT_EQ(privileged_ports_unavailable(), "");
}

}  // namespace
}  // namespace tovarin::test
