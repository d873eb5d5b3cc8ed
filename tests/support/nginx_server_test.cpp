// The test support's nginx beyond plain files on port 80: https with a
// certificate of the test CA (kept-alive connections, resumed sessions and
// what the access log says of them), and sites whose addresses are answered
// by their last path segment, which a crawl of a relative web relies on.
// Clients are the curl command and the crawl engine.

#include "tests/support/nginx_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/fetch_options.h"
#include "tests/support/child_process.h"
#include "tests/support/generated_site.h"
#include "tests/support/isolated_crawl.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;
using Validity = TestCertificateAuthority::Validity;

// One address per test (tests/support/loopback_addresses.h): ctest runs
// them side by side.

constexpr const char* kCurl = "/usr/bin/curl";

// The curl command's fetches of `urls`, one after the other in one run (so
// that it may reuse a connection or a TLS session), each body followed by
// "|CONNECTIONS\n", the connections it opened for that fetch.
ChildResult curl(const std::vector<std::string>& options, const std::vector<std::string>& urls) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "20", "-w", "|%{num_connects}\\n"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), urls.begin(), urls.end());
  return run_child(argv, 60s);
}

struct TlsCase {
  const char* name;
  std::vector<std::string> options;
  std::string origin;
  std::string answers;                // what curl printed
  std::vector<bool> sessions_reused;  // as the access log says, request by request
};

// Kept alive, both fetches share one connection and one handshake; closed
// after each answer, the second connection resumes the first one's session,
// with TLS 1.2 and 1.3, by address and by name. Plain http logs no session.
TEST(NginxTlsTest, ServesHttpsKeepsConnectionsAliveAndLogsResumedSessions) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  TestCertificateAuthority ca;
  const IssuedCertificate cert = ca.issue("site", {"site.test"}, {kNginxTlsHost});
  TempDir root;
  root.write("a.html", "page a");
  root.write("b.html", "page b");
  NginxServer nginx(root.path(), kNginxTlsHost, {.tls_cert_file = cert.cert_file, .tls_key_file = cert.key_file});
  const auto options = [&](std::vector<std::string> tls, bool keep_alive) {
    std::vector<std::string> all = {"--cacert", ca.ca_file()};
    if (!keep_alive) all.insert(all.end(), {"-H", "Connection: close"});
    all.insert(all.end(), tls.begin(), tls.end());
    return all;
  };
  const std::vector<std::string> tls12 = {"--tlsv1.2", "--tls-max", "1.2"};
  const std::vector<std::string> tls13 = {"--tlsv1.3"};
  const std::string by_name = std::string("site.test:443:") + kNginxTlsHost;
  const std::vector<TlsCase> cases = {
      {"TLS 1.2 kept alive", options(tls12, true), nginx.https_url(""), "page a|1\npage b|0\n", {false, false}},
      {"TLS 1.2 closed", options(tls12, false), nginx.https_url(""), "page a|1\npage b|1\n", {false, true}},
      {"TLS 1.3 closed", options(tls13, false), nginx.https_url(""), "page a|1\npage b|1\n", {false, true}},
      {"TLS 1.3 by name", options({"--tlsv1.3", "--resolve", by_name}, false), "https://site.test",
       "page a|1\npage b|1\n", {false, true}},
      {"plain http kept alive", {}, nginx.url(""), "page a|1\npage b|0\n", {false, false}},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = nginx.request_count();
    const ChildResult r = curl(c.options, {c.origin + "/a.html", c.origin + "/b.html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.answers);

    const std::vector<AccessLogEntry> log = entries_since(nginx.wait_for_log(mark + 2), mark);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/a.html");
    EXPECT_EQ(log[1].target, "/b.html");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].result, "");
    EXPECT_EQ((std::vector<bool>{log[0].session_reused, log[1].session_reused}), c.sessions_reused);
  }
}

// A client that trusts the test CA takes nginx's current certificate and
// refuses the expired one (curl's 60: the peer's certificate failed its
// check).
TEST(NginxTlsTest, AnExpiredCertificateIsRefused) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  TestCertificateAuthority ca;
  TempDir root;
  root.write("index.html", "home");
  for (const Validity validity : {Validity::current, Validity::expired}) {
    const bool current = validity == Validity::current;
    SCOPED_TRACE(current ? "current" : "expired");
    const IssuedCertificate cert = ca.issue(current ? "current" : "expired", {}, {kNginxExpiryHost}, validity);
    NginxServer nginx(root.path(), kNginxExpiryHost, {.tls_cert_file = cert.cert_file, .tls_key_file = cert.key_file});
    const ChildResult r = curl({"--cacert", ca.ca_file()}, {nginx.https_url("/")});
    EXPECT_EQ(r.exit_code, current ? 0 : 60) << r.err;
    if (current) {
      EXPECT_EQ(r.out, "home|1\n");
    }
  }
}

TEST(NginxBySegmentTest, AnswersEachPathByItsLastSegment) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  TempDir root;
  root.write("index.html", "home");
  root.write("p1", "page one");
  root.write("b", "page b");
  NginxServer nginx(root.path(), kNginxSegmentHost, {.by_last_segment = true});
  struct Case {
    const char* path;
    const char* answer;  // the body and the status
  };
  for (const Case& c : std::vector<Case>{
           {"/", "home 200"},
           {"/p1", "page one 200"},
           {"/a/b/p1", "page one 200"},
           {"/p1/b", "page b 200"},
           {"/p1/p1/p1?q=1", "page one 200"},
           {"/p1/", "home 200"},
           {"/p1/missing", "404"},
           {"/missing", "404"},
       }) {
    const ChildResult r = run_child({kCurl, "-sS", "--max-time", "20", "-w", " %{http_code}", nginx.url(c.path)}, 60s);
    ASSERT_EQ(r.exit_code, 0) << c.path << ": " << r.err;
    // A 404's body is nginx's own page: only its status counts.
    const std::string answer = r.out.size() >= 3 && r.out.substr(r.out.size() - 3) == "404" ? "404" : r.out;
    EXPECT_EQ(answer, c.answer) << c.path;
  }
  EXPECT_EQ(nginx.settled_log().back().target, "/missing");
}

// A crawl of the relative web reaches pages at addresses one segment longer
// per level, every one of them served; it lists the root and more.
TEST(NginxBySegmentTest, EveryAddressOfACrawledRelativeWebResolves) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  TempDir root;
  std::set<std::string> names;
  const GeneratedSite site = make_relative_web_site(
      [&](const std::string& target, const std::string& body) {
        root.write(target == "/" ? "index.html" : target.substr(1), body);
        if (target != "/") names.insert(target.substr(1));
      },
      40, 3, 7);
  ASSERT_EQ(site.targets.size(), 41u);
  EXPECT_EQ(site.targets.front(), "/");
  NginxServer nginx(root.path(), kNginxRelativeHost, {.by_last_segment = true});

  const CrawlOutcome outcome =
      run_isolated_crawl(FetchOptions{.proxies = ProxyRules{}}, site_start(kNginxRelativeHost), "3", 120s);
  ASSERT_TRUE(outcome.finished) << outcome.failure;

  const std::vector<AccessLogEntry> log = nginx.settled_log();
  std::size_t deepest = 0;
  for (const AccessLogEntry& entry : log) {
    EXPECT_EQ(entry.status, 200) << entry.target;
    const std::size_t segments = static_cast<std::size_t>(std::count(entry.target.begin(), entry.target.end(), '/'));
    deepest = std::max(deepest, segments);
    if (entry.target != "/") {
      EXPECT_EQ(names.count(entry.target.substr(entry.target.rfind('/') + 1)), 1u) << entry.target;
    }
  }
  // The root, its links, theirs, and theirs: three segments at depth 3.
  EXPECT_EQ(deepest, 3u);
  EXPECT_GT(outcome.listed.size(), 1u);
  EXPECT_EQ(outcome.listed.size(), static_cast<std::size_t>(outcome.valid_count));
}

}  // namespace
}  // namespace tovarin::test
