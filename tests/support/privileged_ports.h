#pragma once
// Whether this process may serve on ports below 1024: nginx on port 80 and
// 443 (tests/support/nginx_server.h) and a far relay on port 80
// (tests/support/far_relay.h) need it. Root may; so may a process with
// CAP_NET_BIND_SERVICE, or any process where the system lets every user
// bind them (net.ipv4.ip_unprivileged_port_start). Rather than guess which,
// the check binds port 80 of an address of its own
// (kPrivilegedPortProbeHost) and closes it at once.
//
// A test that needs those ports starts with
//
//   TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
//
// in its body (or its fixture's SetUp()): where the ports cannot be had, the
// test is skipped, saying why, instead of failing when its server does not
// start. The test command (tools/test.sh) runs as root, where none is
// skipped.

#include <string>

namespace tovarin::test {

// Empty when this process may bind ports below 1024; else why not. Asked
// once per process (the answer cannot change while it runs).
const std::string& privileged_ports_unavailable();

// The same question asked anew, as the calling process is now (its own
// test runs it as another user).
std::string ask_about_privileged_ports();

}  // namespace tovarin::test

// GoogleTest only: skips the calling test when privileged_ports_unavailable().
#define TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS()                                                    \
  do {                                                                                             \
    if (const std::string& tovarin_why = ::tovarin::test::privileged_ports_unavailable();          \
        !tovarin_why.empty())                                                                      \
      GTEST_SKIP() << tovarin_why;                                                                 \
  } while (false)
