#pragma once
// Every loopback address on which a test (or a benchmark) serves on a fixed
// port, one per user, all in 127.0.84.0/24.
//
// A crawled site sits on port 80 (links in pages carry no port; nginx,
// tests/support/nginx_server.h), an https one on 443, a far relay in front of
// it on 80 (tests/support/far_relay.h). CTest runs the suites side by side,
// so two users of one address would take each other's port, or crawl each
// other's site. Each user therefore has an address of its own here, and the
// static_assert below refuses two constants with the same address. The
// benchmarks' addresses are listed too, so that a test never takes one while
// a benchmark runs.
//
// Servers on a free port (port 0: the scripted server, openssl s_server,
// squid, raw listeners) never meet and all listen on 127.0.0.1; they are not
// listed.
//
// Taking a new address: the next free number, a constant named for its
// user, and the constant added to kAllLoopbackAddresses.

#include <array>
#include <cstddef>
#include <string_view>

namespace tovarin::test {

// The check whether this process may serve on ports below 1024
// (tests/support/privileged_ports.h): bound and closed at once.
inline constexpr const char* kPrivilegedPortProbeHost = "127.0.84.1";

// tests/tools/crawl_command_test.cpp: tovarin-crawl against nginx.
inline constexpr const char* kCommandSiteHost = "127.0.84.10";        // a small site, every depth
inline constexpr const char* kCommandStopSiteHost = "127.0.84.11";    // Ctrl-C during a crawl
inline constexpr const char* kCommandSilentHost = "127.0.84.12";      // a host that never answers
inline constexpr const char* kCommandChineseHost = "127.0.84.13";     // GBK addresses
inline constexpr const char* kCommandUnservedHost = "127.0.84.14";    // nothing listens: usage errors
inline constexpr const char* kCommandChainHost = "127.0.84.15";       // a deep chain
inline constexpr const char* kCommandProgressHost = "127.0.84.16";    // the progress line
inline constexpr const char* kCommandWebHost = "127.0.84.17";         // --parallel on a web of pages
// tests/tools/crawl_report_test.cpp: tovarin-crawl --report.
inline constexpr const char* kReportSiteHost = "127.0.84.19";         // a site with every outcome
inline constexpr const char* kReportRefusedHost = "127.0.84.20";      // never served: refused
inline constexpr const char* kReportWriteHost = "127.0.84.21";        // listings that cannot be written
inline constexpr const char* kReportTlsHost = "127.0.84.22";          // a certificate not trusted
inline constexpr const char* kReportStopHost = "127.0.84.23";         // Ctrl-C during a fetch
// tests/tools/crawl_report_test.cpp and crawl_failure_test.cpp: the ends of
// a crawl; tests/tools/crawl_hostile_mix_test.cpp: a site of every fault.
inline constexpr const char* kReportStopModesHost = "127.0.84.110";  // Ctrl-C mid-body, in every mode
inline constexpr const char* kCrawlFailureHost = "127.0.84.111";     // a crawl that cannot start a thread
inline constexpr const char* kHostileMixHost = "127.0.84.112";       // the hostile mix, in every mode
inline constexpr const char* kHostileMixKeptHost = "127.0.84.113";   // its server that keeps connections
// tests/ui/main_window_test.cpp: the window's deep chain.
inline constexpr const char* kWindowChainHost = "127.0.84.18";
// tests/ui/report_window_test.cpp: the window's report of every visit.
inline constexpr const char* kWindowReportSiteHost = "127.0.84.24";     // a site with every outcome
inline constexpr const char* kWindowReportRefusedHost = "127.0.84.25";  // never served: refused
inline constexpr const char* kWindowReportSaveSiteHost = "127.0.84.28"; // the same site, saved
// tests/ui/atspi_test.cpp: the real program's report of every visit.
inline constexpr const char* kAtspiReportSiteHost = "127.0.84.26";      // a site with every outcome
inline constexpr const char* kAtspiReportRefusedHost = "127.0.84.27";   // never served: refused

// tests/tools/squid_crawl_test.cpp: nginx behind squid.
inline constexpr const char* kSquidSiteHost = "127.0.84.31";          // fetches through the proxy
inline constexpr const char* kSquidCommandSiteHost = "127.0.84.32";   // tovarin-crawl through it

// tests/engine/tls_fetch_test.cpp: nginx over TLS, sessions resumed.
inline constexpr const char* kTlsSessionsHost = "127.0.84.40";
// tests/engine/far_crawl_test.cpp: nginx over http and https, a relay that
// makes them far.
inline constexpr const char* kFarCrawlHttpHost = "127.0.84.41";
inline constexpr const char* kFarCrawlRelayHost = "127.0.84.42";
inline constexpr const char* kFarCrawlHttpsHost = "127.0.84.43";
// tests/engine/kept_connection_test.cpp: nginx over TLS, its connections
// kept and counted by a relay.
inline constexpr const char* kKeptConnectionTlsHost = "127.0.84.44";
// tests/engine/kept_connection_test.cpp: a keep-alive server on port 80
// behind squid.
inline constexpr const char* kKeptConnectionProxiedHost = "127.0.84.45";

// tests/support/nginx_server_test.cpp: the test support's nginx.
inline constexpr const char* kNginxTlsHost = "127.0.84.60";
inline constexpr const char* kNginxSegmentHost = "127.0.84.61";
inline constexpr const char* kNginxRelativeHost = "127.0.84.62";
inline constexpr const char* kNginxExpiryHost = "127.0.84.63";
// tests/support/far_relay_test.cpp: nginx near, its relay far.
inline constexpr const char* kRelayNearHost = "127.0.84.64";
inline constexpr const char* kRelayFarHost = "127.0.84.65";
// tests/support/test_ca_test.cpp: the IP address a certificate names (never
// served on).
inline constexpr const char* kCertificateSubjectHost = "127.0.84.66";

// tests/engine/soak_test.cpp: long crawls of nginx.
inline constexpr const char* kSoakHost = "127.0.84.201";
inline constexpr const char* kSoakGrowthHost = "127.0.84.202";

// Benchmarks (bench/), which write these addresses themselves.
inline constexpr const char* kBenchFarHttpHost = "127.0.84.210";       // far_bench: nginx over http
inline constexpr const char* kBenchFarTlsHost = "127.0.84.211";        // far_bench: nginx over https
inline constexpr const char* kBenchFarHttpRelayHost = "127.0.84.212";  // far_bench: its relays
inline constexpr const char* kBenchFarTlsRelayHost = "127.0.84.213";
inline constexpr const char* kBenchWindowFarHost = "127.0.84.214";     // window_bench: a far site
inline constexpr const char* kBenchWindowRelayHost = "127.0.84.215";
inline constexpr const char* kBenchParallelNearHost = "127.0.84.243";  // parallel_bench
inline constexpr const char* kBenchParallelFarHost = "127.0.84.244";
inline constexpr const char* kBenchCrawlHost = "127.0.84.250";         // crawl_bench
inline constexpr const char* kBenchReportHost = "127.0.84.252";        // report_bench
// window_bench, soak_bench and big_page_bench, which run one at a time.
inline constexpr const char* kBenchSiteHost = "127.0.84.251";

inline constexpr std::array kAllLoopbackAddresses = {
    kPrivilegedPortProbeHost,
    kCommandSiteHost, kCommandStopSiteHost, kCommandSilentHost, kCommandChineseHost, kCommandUnservedHost,
    kCommandChainHost, kCommandProgressHost, kCommandWebHost, kReportSiteHost, kReportRefusedHost, kReportWriteHost,
    kReportTlsHost, kReportStopHost, kReportStopModesHost, kCrawlFailureHost, kHostileMixHost, kHostileMixKeptHost,
    kWindowChainHost, kWindowReportSiteHost, kWindowReportRefusedHost, kWindowReportSaveSiteHost,
    kAtspiReportSiteHost, kAtspiReportRefusedHost,
    kSquidSiteHost, kSquidCommandSiteHost,
    kTlsSessionsHost, kFarCrawlHttpHost, kFarCrawlRelayHost, kFarCrawlHttpsHost, kKeptConnectionTlsHost,
    kKeptConnectionProxiedHost,
    kNginxTlsHost, kNginxSegmentHost, kNginxRelativeHost, kNginxExpiryHost, kRelayNearHost, kRelayFarHost,
    kCertificateSubjectHost,
    kSoakHost, kSoakGrowthHost,
    kBenchFarHttpHost, kBenchFarTlsHost, kBenchFarHttpRelayHost, kBenchFarTlsRelayHost, kBenchWindowFarHost,
    kBenchWindowRelayHost, kBenchParallelNearHost, kBenchParallelFarHost, kBenchCrawlHost, kBenchReportHost,
    kBenchSiteHost,
};

namespace loopback_detail {

constexpr bool all_distinct() {
  for (std::size_t i = 0; i < kAllLoopbackAddresses.size(); ++i) {
    for (std::size_t j = i + 1; j < kAllLoopbackAddresses.size(); ++j) {
      if (std::string_view(kAllLoopbackAddresses[i]) == std::string_view(kAllLoopbackAddresses[j])) return false;
    }
  }
  return true;
}

constexpr bool all_in_the_tests_range() {
  for (const char* address : kAllLoopbackAddresses) {
    if (!std::string_view(address).starts_with("127.0.84.")) return false;
  }
  return true;
}

}  // namespace loopback_detail

static_assert(loopback_detail::all_distinct(), "two users of one loopback address would take each other's ports");
static_assert(loopback_detail::all_in_the_tests_range(), "the tests' fixed-port servers live in 127.0.84.0/24");

}  // namespace tovarin::test
