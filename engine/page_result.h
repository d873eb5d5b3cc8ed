#pragma once
// What one page fetch brought: the body, and how the fetch went (the final
// status, why it gave nothing or broke off, where it was redirected, how
// long it took). The crawl itself uses the body alone; the rest is for a
// report of the crawl's visits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text.h"

namespace tovarin {

// Why a fetch gave nothing or broke off. Each has a short stable word
// (fetch_error_word) that reports and scripts may rely on.
enum class FetchError : std::uint8_t {
  none,
  bad_address,            // the address cannot be fetched (not http or https, malformed, too long)
  dns,                    // the host name does not resolve
  refused,                // no connection could be made (refused, unreachable)
  timeout,                // the connection or the transfer timed out
  stalled,                // nothing arrived for the stall time-out
  tls,                    // the TLS handshake or the certificate check failed
  too_many_redirections,  // the bound of redirections was passed
  bad_redirection,        // a redirection named an address that cannot be fetched
  proxy,                  // the proxy failed, or no proxy decision could be had
  cut_short,              // the fetch was stopped (interrupted, or the crawl ended)
  too_big,                // the body reached its size bound; what was read is kept
  out_of_memory,          // the body could not be held
  connection,             // the connection broke (reset, send or receive failed)
  bad_response,           // the server's answer was not HTTP, or nothing came back
  setup,                  // the client could not be set up for the fetch
  other,                  // any other failure of the HTTP client
};

// The word of `error`: "" for none, else its enumerator's name
// ("dns", "too_many_redirections", ...).
std::string_view fetch_error_word(FetchError error);

// Whether `error` is one of the enumerators. The switch names each of them
// (a new one without its case fails the build, -Wswitch), so that
// kFetchErrorCount follows the enum.
constexpr bool is_fetch_error(FetchError error) {
  switch (error) {
    case FetchError::none:
    case FetchError::bad_address:
    case FetchError::dns:
    case FetchError::refused:
    case FetchError::timeout:
    case FetchError::stalled:
    case FetchError::tls:
    case FetchError::too_many_redirections:
    case FetchError::bad_redirection:
    case FetchError::proxy:
    case FetchError::cut_short:
    case FetchError::too_big:
    case FetchError::out_of_memory:
    case FetchError::connection:
    case FetchError::bad_response:
    case FetchError::setup:
    case FetchError::other:
      return true;
  }
  return false;
}

// How many errors there are, none included; their values run from 0 to this
// count - 1.
inline constexpr std::size_t kFetchErrorCount = [] {
  std::size_t count = 0;
  while (count < 256 && is_fetch_error(static_cast<FetchError>(count))) ++count;
  return count;
}();

struct FetchDetails {
  // The HTTP status of the final response; 0 when none arrived.
  int status = 0;
  FetchError error = FetchError::none;
  // The HTTP client's own message for the error (ASCII); empty without one.
  std::string message;
  // The addresses the fetch was redirected to, in order.
  std::vector<Text> redirections;
  // The fetch's time, from its call to its return.
  double seconds = 0;
};

struct PageResult {
  // Empty on every failure before any byte of the body arrived; what was
  // read when it broke off mid-body.
  Bytes body;
  FetchDetails details;
};

}  // namespace tovarin
