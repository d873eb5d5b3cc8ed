// HTTPS fetches: certificates checked as strictly as ever, direct and through
// a proxy's tunnel, against a trust store read once, the system's found as
// OpenSSL's tools find it (SSL_CERT_FILE, SSL_CERT_DIR); and TLS sessions
// resumed across connections and transfer threads, as the server saw it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/client_share.h"
#include "engine/page_fetch.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/nginx_server.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using test::TestCertificateAuthority;

constexpr const char* kPage = "secret page";

// The certificate a server shows for the host secure.test.
enum class Shown { trusted, other_host, expired, unknown_authority };
enum class Route { direct, tunnel };

struct TrustCase {
  const char* name;
  Shown shown;
  Route route;
  bool fetched;
};

test::IssuedCertificate certificate_for(Shown shown, TestCertificateAuthority& ca, TestCertificateAuthority& other) {
  const std::string host = test::TlsServer::kHost;
  switch (shown) {
    case Shown::trusted:
      return ca.issue("site", {host}, {});
    case Shown::other_host:
      return ca.issue("other", {"other.test"}, {});
    case Shown::expired:
      return ca.issue("old", {host}, {}, TestCertificateAuthority::Validity::expired);
    case Shown::unknown_authority:
      return other.issue("site", {host}, {});
  }
  return {};
}

class TlsTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TlsTrustTest, OnlyACertificateForTheHostFromATrustedAuthorityInItsTimeIsAccepted) {
  const TrustCase& c = GetParam();
  TestCertificateAuthority ca;
  TestCertificateAuthority other;
  test::TlsServer tls(certificate_for(c.shown, ca, other));
  tls.add_file("page.html", kPage);
  const std::string port = std::to_string(tls.port());
  const std::string address = std::string("https://") + test::TlsServer::kHost + ":" + port + "/page.html";

  FetchOptions options{.connect_timeout = 5s, .stall_timeout = 5s, .ca_file = ca.ca_file(), .proxies = ProxyRules{}};
  std::optional<test::SquidProxy> squid;
  if (c.route == Route::tunnel) {
    squid.emplace(test::SquidOptions{.hosts = {{test::TlsServer::kHost, "127.0.0.1"}}});
    options.proxies = ProxyRules{.https = squid->address()};
  } else {
    options.connect_to = {std::string(test::TlsServer::kHost) + ":" + port + ":127.0.0.1:" + port};
  }
  // Twice on one share: the second connection may resume the first's
  // session, and must be no less strict for it.
  auto share = std::make_shared<ClientShare>(options.ca_file);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    PageFetcher fetcher(options, nullptr, share);
    const Bytes body = fetcher.fetch_page(address);
    EXPECT_EQ(body.find(kPage) != std::string::npos, c.fetched) << "attempt " << attempt << ": " << body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTrustTest,
    ::testing::Values(TrustCase{"TrustedDirect", Shown::trusted, Route::direct, true},
                      TrustCase{"OtherHostDirect", Shown::other_host, Route::direct, false},
                      TrustCase{"ExpiredDirect", Shown::expired, Route::direct, false},
                      TrustCase{"UnknownAuthorityDirect", Shown::unknown_authority, Route::direct, false},
                      TrustCase{"TrustedThroughTunnel", Shown::trusted, Route::tunnel, true},
                      TrustCase{"OtherHostThroughTunnel", Shown::other_host, Route::tunnel, false},
                      TrustCase{"ExpiredThroughTunnel", Shown::expired, Route::tunnel, false},
                      TrustCase{"UnknownAuthorityThroughTunnel", Shown::unknown_authority, Route::tunnel, false}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

// Sets an environment variable for one scope, putting back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With no CA file of its own a fetcher trusts the system's store, found as
// OpenSSL's tools find it: SSL_CERT_FILE names a bundle, SSL_CERT_DIR a
// directory of certificates named by their hash (openssl rehash), each in
// place of the system's own.
TEST(TlsSystemStore, IsTheOneTheEnvironmentNames) {
  TestCertificateAuthority ca;
  test::TlsServer tls(ca.issue("site", {test::TlsServer::kHost}, {}));
  tls.add_file("page.html", kPage);
  test::TempDir hashed;
  std::filesystem::copy_file(ca.ca_file(), hashed.path() / "test-ca.pem");
  const test::ChildResult rehash = test::run_child({"/usr/bin/openssl", "rehash", hashed.path().string()}, 30s);
  ASSERT_EQ(rehash.exit_code, 0) << rehash.err;
  test::TempDir empty;

  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"the system's store", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE naming the CA", ca.ca_file(), std::nullopt, true},
      {"SSL_CERT_DIR holding the CA", std::nullopt, hashed.path().string(), true},
      {"both naming places without it", (empty.path() / "none.pem").string(), empty.path().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVariable file("SSL_CERT_FILE", c.file);
    ScopedVariable dir("SSL_CERT_DIR", c.dir);
    // A fetcher of its own: each share reads the store once, when its first
    // TLS connection is made.
    PageFetcher fetcher({.connect_timeout = 5s, .stall_timeout = 5s, .connect_to = {tls.connect_to_rule()},
                         .proxies = ProxyRules{}});
    const Bytes body = fetcher.fetch_page(std::string("https://") + test::TlsServer::kHost + "/page.html");
    EXPECT_EQ(body.find(kPage) != std::string::npos, c.fetched) << body;
  }
}

// nginx says which connections resumed a TLS session: after the first
// connection, every one does, made by other fetchers on other threads; and
// the store was read once for all of them. (The threads take turns: two
// connections that start at the same moment from one session may each be
// told to make a full handshake now and then, which costs a little time.)
TEST(TlsSessions, AreResumedAcrossConnectionsAndThreads) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  constexpr const char* kAddress = test::kTlsSessionsHost;
  constexpr int kThreads = 4;
  constexpr int kFetchesEach = 3;
  TestCertificateAuthority ca;
  const test::IssuedCertificate site = ca.issue("site", {}, {kAddress});
  test::TempDir root;
  test::write_site(root.path(), {{"/page.html", kPage}});
  test::NginxServer nginx(root.path(), kAddress, {.tls_cert_file = site.cert_file, .tls_key_file = site.key_file});

  const FetchOptions options{.connect_timeout = 5s, .stall_timeout = 5s, .ca_file = ca.ca_file(),
                             .proxies = ProxyRules{}};
  const std::string address = std::string("https://") + kAddress + "/page.html";
  auto share = std::make_shared<ClientShare>(options.ca_file);
  {
    PageFetcher first(options, nullptr, share);
    ASSERT_EQ(first.fetch_page(address), kPage);
  }
  for (int t = 0; t < kThreads; ++t) {
    int fetched = 0;
    std::thread([&] {
      PageFetcher fetcher(options, nullptr, share);
      for (int i = 0; i < kFetchesEach; ++i) fetched += fetcher.fetch_page(address) == kPage ? 1 : 0;
    }).join();
    EXPECT_EQ(fetched, kFetchesEach) << "thread " << t;
  }

  const std::vector<test::AccessLogEntry> log = nginx.wait_for_log(1 + kThreads * kFetchesEach);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(1 + kThreads * kFetchesEach));
  EXPECT_FALSE(log.front().session_reused);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_TRUE(log[i].session_reused) << "request " << i;
  EXPECT_EQ(share->TEST_store_reads(), 1);
}

}  // namespace
}  // namespace tovarin
