#pragma once
// How a PageFetcher fetches: its bounds, and where its connections go. The
// defaults are the program's own; a front end or a test that wants other
// bounds, or servers on loopback under made-up host names, passes its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/fetch_limits.h"
#include "engine/proxy_rules.h"

namespace tovarin {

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
  // A CA bundle to trust instead of the system's; empty: the system's.
  std::string ca_file{};
  // The proxies; std::nullopt: the environment's, read when the fetcher is
  // made. ProxyRules{} fetches every address direct.
  std::optional<ProxyRules> proxies{};
};

}  // namespace tovarin
