#pragma once
// The messages a fetch gives for the failures it knows itself (its bounds,
// a stop, a proxy decision, an address), beside libcurl's own for the rest
// (FetchDetails::message): each written once here, as a printf format where
// it has a figure.

namespace tovarin::fetch_messages {

inline constexpr const char* kBadAddress = "not an http or https address that can be fetched";
inline constexpr const char* kNoClient = "the HTTP client could not be set up";
inline constexpr const char* kOptionRefused = "the HTTP client refused an option for this address";
inline constexpr const char* kNoProxyDecision = "no proxy decision could be had";
// The redirection bound (%ld).
inline constexpr const char* kTooManyRedirections = "more than %ld redirections";
inline constexpr const char* kBadRedirection = "redirected to an address that cannot be fetched";
inline constexpr const char* kOutOfMemory = "out of memory for the body";
// The body bound in bytes (%zu).
inline constexpr const char* kTooBig = "body bound of %zu bytes reached";
// The stall time-out in seconds (%lld).
inline constexpr const char* kStalled = "nothing received for %lld seconds";
inline constexpr const char* kStopped = "the fetch was stopped";

}  // namespace tovarin::fetch_messages
