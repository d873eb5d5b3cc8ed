#pragma once
// Bounds of a page fetch, so that no server can hang or exhaust the program.
// They are the defaults of FetchOptions (engine/fetch_options.h).

#include <chrono>
#include <cstddef>
#include <optional>

namespace tovarin {

// Longest wait for a connection (TCP and TLS handshake) to be made.
inline constexpr long kConnectTimeoutSeconds = 60;
// A transfer that moves less than kStallMinBytes in kStallTimeoutSeconds is
// given up; a slow but moving download goes on, with no total time-out.
inline constexpr long kStallTimeoutSeconds = 60;
inline constexpr long kStallMinBytes = 1;
// Redirections followed before a fetch is given up.
inline constexpr long kMaxRedirections = 20;
// Bytes of one body kept at most; reading stops there and keeps what it read.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// Address parts: longest host name, user name, password and path with query.
inline constexpr std::size_t kMaxHostLength = 256;
inline constexpr std::size_t kMaxUserLength = 128;
inline constexpr std::size_t kMaxPasswordLength = 128;
inline constexpr std::size_t kMaxTargetLength = 2048;

// The announced Content-Length names a chunk size (read_chunk_size): the
// first reservation of the body buffer. Every socket read asks libcurl's
// receive buffer, kLargestChunk bytes, for as much as has arrived.
inline constexpr std::size_t kUnknownLengthChunk = 10240;
inline constexpr std::size_t kLargestChunk = 102400;
// A Content-Length value longer than this counts as absent.
inline constexpr std::size_t kMaxContentLengthText = 32;

// Fetches side by side: at most kMaxTransfers at once; kDefaultTransfers
// unless the user asks otherwise (browsers open up to six connections to one
// host), kFarTransfers on a far server. A crawl starts one page at a time and fetches side by side only once
// one page has kept it waiting for kSlowFetch: on a fast server the hand-overs
// cost more than they save.
inline constexpr int kMaxTransfers = 16;
inline constexpr int kDefaultTransfers = 6;
// Unless the user asks otherwise, a crawl whose fetches are decided by round
// trips (a new connection takes a third of a page's whole fetch or more: a
// far server that answers quickly once asked) runs this many at once: the
// server hardly feels the extra requests, and the crawl waits less.
inline constexpr int kFarTransfers = 8;
inline constexpr std::chrono::milliseconds kSlowFetch{10};

// How many fetches a crawl runs at once: `near`, and `far` once round trips
// decide its fetches (a far server).
struct TransferCounts {
  int near = kDefaultTransfers;
  int far = kFarTransfers;
};

// The transfers for the user's choice, decided here alone (the window and
// tovarin-crawl both ask): a number the user chose (--parallel N) is kept
// as given, near and far; without one, kDefaultTransfers, and kFarTransfers
// on a far server.
constexpr TransferCounts transfer_counts(std::optional<int> chosen) {
  if (chosen) return {*chosen, *chosen};
  return {kDefaultTransfers, kFarTransfers};
}

}  // namespace tovarin
