#pragma once
// How a PageFetcher fetches: its bounds, and where its connections go. The
// defaults are the program's own; a front end or a test that wants other
// bounds, or servers on loopback under made-up host names, passes its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch_limits.h"
#include "engine/proxy_rules.h"

namespace tovarin {

// One request to find a proxy for: the scheme ("http" or "https"), the host
// name as it goes on the wire (a name outside ASCII in its ASCII form; an
// IPv6 address in brackets) and the port (the scheme's default when the
// address names none).
struct ProxyQuery {
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port = 0;
  // The interrupt flag of the fetch that asks (nullptr: none): a decision
  // that waits watches it, so that the wait ends as soon as the fetch is
  // interrupted or its crawl ends.
  const std::atomic<bool>* interrupt = nullptr;
};

// A proxy decision made outside the engine (the window asks the desktop's
// settings): the proxy as libcurl takes it ("http://[user:password@]host:port",
// "socks5h://host:port"), empty for a direct fetch, or std::nullopt when no
// decision could be had, which ends the fetch with the empty body.
using ProxyDecision = std::function<std::optional<std::string>(const ProxyQuery&)>;

struct FetchOptions {
  // Longest wait for the TCP connection and TLS handshake.
  std::chrono::seconds connect_timeout{kConnectTimeoutSeconds};
  // A transfer that receives nothing for this long is given up.
  std::chrono::seconds stall_timeout{kStallTimeoutSeconds};
  // Redirections followed; one more ends the fetch with the empty body.
  long max_redirections = kMaxRedirections;
  // Bytes of one body kept at most.
  std::size_t max_body_bytes = kMaxBodyBytes;
  // libcurl connect-to rules "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (an empty
  // HOST or PORT matches any). They change only where a connection goes: the
  // request line and the Host header stay those of the address.
  std::vector<std::string> connect_to{};
  // A CA bundle to trust instead of the system's; empty: the system's, or
  // what SSL_CERT_FILE and SSL_CERT_DIR name (see ClientShare).
  std::string ca_file{};
  // The proxies; std::nullopt: the environment's, read when the fetcher is
  // made. ProxyRules{} fetches every address direct.
  std::optional<ProxyRules> proxies{};
  // When set, asked for the proxy of every request (a first address and
  // each redirection) in place of `proxies`. It is called on the fetching
  // thread, one call per request, so it must be safe to call from any
  // thread at once and quick (cached) for a crawl of many pages.
  ProxyDecision proxy_decision{};
};

}  // namespace tovarin
