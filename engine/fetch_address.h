#pragma once
// Addresses as a fetch sends them: an address split into its parts with the
// bounds of a fetch checked, and the address a redirection leads to.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// An address cut before its first "#", canonicalised (dot segments of its
// path resolved; nothing percent-encoded) and split.
struct FetchAddress {
  CurlUrl url;             // the parsed address, for the transfer
  std::string scheme;      // in small letters
  std::string authority;   // [user[:password]@]host[:port], the host as on the wire
  // As written when it is ASCII (an IPv6 address in brackets); a name
  // outside ASCII in its ASCII form (host_for_the_wire).
  std::string host;
  std::string port;        // as written; empty when the address names none
  std::string path;        // never empty: "/" for an address without one
  std::string query;       // without its "?"; meaningful when has_query
  bool has_query = false;
  // What the request line carries: the path and query exactly as they
  // stand, GBK bytes and escapes included, but a space as "%20" (it would
  // split the request line).
  std::string request_target;
  bool web_scheme = false;  // http or https; anything else is never fetched
};

// The host name as it goes on the wire: unchanged when it is ASCII; else a
// GBK name converted to UTF-8 and then to its ASCII form with libidn2 (NFC
// input, UTS #46 non-transitional processing): "\xD6\xD0\xCE\xC4.test"
// (中文.test) gives "xn--fiq228c.test". std::nullopt when it cannot be
// converted (not valid GBK, or a name IDNA refuses).
std::optional<std::string> host_for_the_wire(std::string_view host);

// The address split, or std::nullopt when it has no scheme or host, cannot
// be parsed, holds a control character, has a host name outside ASCII that
// cannot be converted (host_for_the_wire), or passes a bound of
// engine/fetch_limits.h (host, user, password, path with query).
std::optional<FetchAddress> parse_fetch_address(std::string_view address);

// The address that a redirection's Location value leads to from `base`, the
// address that answered it, resolved as RFC 3986 section 5 says: absolute,
// network-path ("//host/x"), absolute-path, relative-path (dot segments
// removed), query-only and empty references. It works on the raw bytes:
// nothing is percent-encoded or decoded. Blanks around the value and a
// fragment in it are dropped.
std::string resolve_location(std::string_view location, const FetchAddress& base);

}  // namespace tovarin
