#pragma once
// Which proxy, if any, a fetch goes through by the environment's proxy
// settings, http_proxy, https_proxy, all_proxy and no_proxy (and their
// capitals), read the way curl reads them: what a terminal's user sets. (The
// window follows the desktop's settings instead, through
// FetchOptions::proxy_decision; see ui/desktop_proxy.h.)

#include <string>
#include <string_view>

namespace tovarin {

struct ProxyRules {
  // The proxy of http and of https addresses ("[scheme://][user:password@]
  // host[:port]"); empty: none.
  std::string http{};
  std::string https{};
  // Hosts reached without a proxy: names (a name also covers every name
  // below it: "site.test" covers "www.site.test"; a leading "." is
  // ignored), IP addresses and IP ranges in CIDR notation, separated by
  // commas or blanks; "*" alone covers every host.
  std::string no_proxy{};

  // http: http_proxy (in small letters only, as curl reads it), else
  // all_proxy or ALL_PROXY; https: https_proxy or HTTPS_PROXY, else the
  // same; no_proxy or NO_PROXY. An empty value counts as none.
  static ProxyRules from_environment();

  // The proxy for an address of `scheme` ("http" or "https") at `host` (as
  // the address writes it; an IPv6 address in brackets); empty when the
  // fetch goes direct.
  std::string_view proxy_for(std::string_view scheme, std::string_view host) const;
};

// Whether `host` is covered by a no_proxy list (see ProxyRules::no_proxy).
bool no_proxy_covers(std::string_view no_proxy, std::string_view host);

// Whether a proxy address names an HTTP proxy (plain or over TLS; no scheme
// means http), through which an http fetch sends its request in absolute
// form; a SOCKS proxy only tunnels the connection.
bool is_http_proxy(std::string_view proxy);

}  // namespace tovarin
