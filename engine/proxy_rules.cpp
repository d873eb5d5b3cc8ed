/*
 * Reads proxy settings from the environment and decides, for a scheme and a host, whether a fetch
 * goes through a proxy. from_environment takes the first non-empty variable of each kind, and
 * proxy_for drops the scheme's proxy when no_proxy_covers matches the host. no_proxy_covers parses
 * the host once. If it is an IP address, it checks it only against address entries through
 * ip_covers; otherwise it checks it only against name entries through name_covers.
 */
#include "engine/proxy_rules.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/text.h"

namespace tovarin {
namespace {

// The value of the first of `names` that is set and not empty.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// An IP address in binary, network order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

IpAddress parse_ip(std::string_view text) {
  IpAddress ip;
  // Text this long would leave no room in the zeroed buffer for the terminating zero inet_pton
  // needs; size stays 0, which means not an address.
  if (text.size() >= INET6_ADDRSTRLEN) return ip;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    ip.size = 16;
  }
  return ip;
}

// Whether `host`, an IP address, lies in `entry`: an address, or an address
// and a prefix length in bits after "/".
bool ip_covers(std::string_view entry, const IpAddress& host) {
  const std::size_t slash = entry.find('/');
  const IpAddress network = parse_ip(entry.substr(0, slash));
  if (network.size != host.size) return false;
  int bits = network.size * 8;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits keep bits from overflowing; a prefix longer than the address is refused
    // below.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > network.size * 8) return false;
  }
  for (int i = 0; i < bits; ++i) {
    // Bit i lies in byte i/8, counted from the high bit: i = 9 tests 0x40 of the second byte.
    const int mask = 0x80 >> (i % 8);
    if ((network.bytes[static_cast<std::size_t>(i / 8)] & mask) != (host.bytes[static_cast<std::size_t>(i / 8)] & mask))
      return false;
  }
  return true;
}

bool name_covers(std::string_view entry, std::string_view host) {
  if (entry.empty() || entry.size() > host.size()) return false;
  const std::string_view tail = host.substr(host.size() - entry.size());
  if (ascii_lower(tail) != ascii_lower(entry)) return false;
  return entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxyRules ProxyRules::from_environment() {
  ProxyRules rules;
  const std::string all = first_set({"all_proxy", "ALL_PROXY"});
  rules.http = first_set({"http_proxy"});
  if (rules.http.empty()) rules.http = all;
  rules.https = first_set({"https_proxy", "HTTPS_PROXY"});
  if (rules.https.empty()) rules.https = all;
  rules.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return rules;
}

std::string_view ProxyRules::proxy_for(std::string_view scheme, std::string_view host) const {
  const std::string& proxy = scheme == "https" ? https : http;
  if (proxy.empty() || no_proxy_covers(no_proxy, host)) return {};
  return proxy;
}

bool no_proxy_covers(std::string_view no_proxy, std::string_view host) {
  // Brackets are removed so that "[::1]" parses as IPv6, and a trailing dot so that "site.test."
  // matches the entry "site.test".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const IpAddress ip = parse_ip(host);
  std::string_view rest = no_proxy;
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  // "*" covers every host only when it is the whole trimmed list.
  if (rest == "*") return true;
  while (!rest.empty()) {
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end);
    if (entry.empty()) continue;
    // A name entry never matches an IP host: it parses to size 0, which differs from the host's
    // size.
    if (ip.size != 0) {
      if (entry.size() >= 2 && entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close != std::string_view::npos) entry = std::string_view(entry.data() + 1, close - 1);
      }
      if (ip_covers(entry, ip)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (name_covers(entry, host)) return true;
  }
  return false;
}

bool is_http_proxy(std::string_view proxy) {
  const std::size_t colon = proxy.find("://");
  if (colon == std::string_view::npos) return true;
  const Text scheme = ascii_lower(proxy.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace tovarin
