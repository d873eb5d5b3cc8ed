#include "engine/fetch_address.h"

#include <idn2.h>

#include <memory>
#include <utility>

#include "engine/encoding.h"
#include "engine/fetch_limits.h"
#include "engine/text.h"

namespace tovarin {
namespace {

struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed address; std::nullopt when the address has none.
std::optional<std::string> get_part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlTextFree> owned(text);
  return std::string(text);
}

// Any scheme is split (only http and https are fetched); spaces stay as they
// are, like every other character.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `reference` begins with a scheme: a letter, then letters, digits,
// "+", "-" or ".", then ":".
bool has_scheme(std::string_view reference) {
  if (reference.empty() || !is_alpha(reference.front())) return false;
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// RFC 3986 section 5.2.4: "." and ".." segments of a path resolved.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

struct Idn2Free {
  void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

std::optional<std::string> host_for_the_wire(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  // GBK to UTF-8 (an invalid byte becomes U+FFFD, which IDNA refuses), then
  // IDNA2008 with the UTS #46 non-transitional mapping, as libcurl and web
  // browsers convert names, whatever the process's locale.
  const std::string utf8 = gbk_to_utf8(host);
  char* converted = nullptr;
  if (idn2_to_ascii_8z(utf8.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK ||
      converted == nullptr)
    return std::nullopt;
  const std::unique_ptr<char, Idn2Free> owned(converted);
  std::string ascii_host(converted);
  if (ascii_host.empty() || ascii_host.size() > kMaxHostLength) return std::nullopt;
  return ascii_host;
}

std::optional<FetchAddress> parse_fetch_address(std::string_view text) {
  const std::string cut(text.substr(0, text.find('#')));
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, cut.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;

  std::optional<std::string> scheme = get_part(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = get_part(url.get(), CURLUPART_HOST);
  const std::optional<std::string> user = get_part(url.get(), CURLUPART_USER);
  const std::optional<std::string> password = get_part(url.get(), CURLUPART_PASSWORD);
  std::optional<std::string> port = get_part(url.get(), CURLUPART_PORT);
  std::optional<std::string> path = get_part(url.get(), CURLUPART_PATH);
  std::optional<std::string> query = get_part(url.get(), CURLUPART_QUERY);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (host->size() > kMaxHostLength || (user && user->size() > kMaxUserLength) ||
      (password && password->size() > kMaxPasswordLength))
    return std::nullopt;

  // A name outside ASCII goes on the wire in its ASCII form: the address
  // handle, the Host header, a proxy's request line and its decision.
  std::optional<std::string> wire_host = host_for_the_wire(*host);
  if (!wire_host) return std::nullopt;
  if (*wire_host != *host && curl_url_set(url.get(), CURLUPART_HOST, wire_host->c_str(), 0) != CURLUE_OK)
    return std::nullopt;

  FetchAddress address;
  address.scheme = ascii_lower(*scheme);
  address.host = std::move(*wire_host);
  if (port) address.port = std::move(*port);
  if (user) {
    address.authority = *user;
    if (password) address.authority.append(":").append(*password);
    address.authority += '@';
  }
  address.authority += address.host;
  if (!address.port.empty()) address.authority.append(":").append(address.port);
  address.path = path && !path->empty() ? std::move(*path) : "/";
  address.has_query = query.has_value();
  if (query) address.query = std::move(*query);

  std::string target = address.path;
  if (address.has_query) target.append("?").append(address.query);
  for (char c : target) {
    if (c == ' ') {
      address.request_target += "%20";
    } else {
      address.request_target += c;
    }
  }
  if (address.request_target.size() > kMaxTargetLength) return std::nullopt;
  address.web_scheme = address.scheme == "http" || address.scheme == "https";
  address.url = std::move(url);
  return address;
}

std::string resolve_location(std::string_view location, const FetchAddress& base) {
  while (!location.empty() && is_blank(location.front())) location.remove_prefix(1);
  while (!location.empty() && is_blank(location.back())) location.remove_suffix(1);
  location = location.substr(0, location.find('#'));

  if (has_scheme(location)) return std::string(location);
  if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);

  const std::size_t query_at = location.find('?');
  const std::string_view path = location.substr(0, query_at);
  std::string resolved = base.scheme + "://" + base.authority;
  if (path.empty()) {
    // Empty path: the base's path, and the base's query unless one is given.
    resolved += base.path;
    if (query_at != std::string_view::npos) {
      resolved.append(location.substr(query_at));
    } else if (base.has_query) {
      resolved.append("?").append(base.query);
    }
    return resolved;
  }
  if (path.front() == '/') {
    resolved += remove_dot_segments(path);
  } else {
    // Merged with the base's path up to its last "/".
    std::string merged = base.path.substr(0, base.path.rfind('/') + 1);
    merged.append(path);
    resolved += remove_dot_segments(merged);
  }
  if (query_at != std::string_view::npos) resolved.append(location.substr(query_at));
  return resolved;
}

}  // namespace tovarin
