#include "engine/page_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/body_policy.h"
#include "engine/curl_errors.h"
#include "engine/fetch_address.h"
#include "engine/fetch_messages.h"
#include "engine/fetch_limits.h"
#include "engine/proxy_rules.h"

namespace tovarin {
namespace {

// The extra header lines of a request. Replacing curl's own Accept line
// keeps exactly one "Accept: */*" on the wire. A request to a server that
// keeps connections asks it to keep this one too ("Connection: keep-alive",
// which HTTP/1.0 needs); the first request to a server, and every request to
// one that does not, asks nothing, and its body is read to the end of the
// connection. The empty "Proxy-Connection:" keeps curl from adding a header
// of its own for an HTTP proxy, which the Connection line speaks to. (An
// empty header line only suppresses curl's own; nothing of it is sent.)
curl_slist* request_headers(bool keep_alive) {
  static const auto make = [](bool keep) {
    CurlSlist headers(curl_slist_append(nullptr, "Accept: */*"));
    if (!headers) return headers;
    if (keep && curl_slist_append(headers.get(), "Connection: keep-alive") == nullptr) return CurlSlist();
    if (curl_slist_append(headers.get(), "Proxy-Connection:") == nullptr) return CurlSlist();
    return headers;
  };
  static const CurlSlist once = make(false);
  static const CurlSlist kept = make(true);
  return keep_alive ? kept.get() : once.get();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  Transfer(const FetchOptions& options, const std::atomic<bool>* interrupt, ConnectionSockets& sockets)
      : max_body(options.max_body_bytes), stall_timeout(options.stall_timeout), interrupt(interrupt),
        sockets(sockets) {}

  Bytes body;
  std::size_t max_body;
  // Of the latest response (a redirection or 1xx response starts a new one).
  int status = 0;
  std::string content_length;
  bool has_content_length = false;
  std::string location;
  // Set when the response turned out to be a redirection to follow.
  std::string redirect_location;
  // Whether the body's first reservation was made.
  bool reserved = false;
  bool out_of_memory = false;
  // Why the callbacks ended the transfer: the body's bound was reached, or
  // the progress check found it stalled.
  bool capped = false;
  bool stalled = false;
  // Stall bound: bytes (headers and body) received so far, and when the
  // count last grew by kStallMinBytes.
  std::chrono::seconds stall_timeout;
  std::size_t received = 0;
  std::size_t received_at_mark = 0;
  std::chrono::steady_clock::time_point mark;
  const std::atomic<bool>* interrupt;
  ConnectionSockets& sockets;
  // Whether the request asked the server to keep the connection.
  bool asked_keep_alive = false;
  // What the latest status line and headers said of the connection: heard
  // at all, HTTP/1.1 or newer, and an explicit "Connection: keep-alive".
  bool heard = false;
  bool http11 = false;
  bool keep_alive_header = false;
  // libcurl's own message for the last transfer's failure.
  char error_text[CURL_ERROR_SIZE] = {};

  bool interrupted() const { return interrupt != nullptr && interrupt->load(); }
  // Whether the server of the latest response keeps connections.
  bool server_keeps_alive() const { return http11 || keep_alive_header; }

  void start_transfer() {
    start_response();
    heard = false;
    capped = false;
    stalled = false;
    error_text[0] = '\0';
    received_at_mark = received;
    mark = std::chrono::steady_clock::now();
  }

  void start_response() {
    status = 0;
    http11 = false;
    keep_alive_header = false;
    content_length.clear();
    has_content_length = false;
    location.clear();
    redirect_location.clear();
    reserved = false;
  }
};

// The value of a header line "Name: value\r\n" when its name is `name`
// (ASCII case ignored): leading blanks and the line end taken off.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' || !ascii_iequals(line.substr(0, name.size()), name))
    return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

// Whether a response with this status and a Location is followed (as web
// browsers do: every redirection but 304, 305 and 306).
bool follows(int status) { return status >= 300 && status < 400 && status != 304 && status != 305 && status != 306; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->received += length;
  const std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // The status line of a new response: its headers replace the last ones.
    transfer->start_response();
    transfer->sockets.answered();
    transfer->heard = true;
    transfer->http11 = line.size() > 5 && line[5] >= '1' && line[5] <= '9' && line.substr(5, 3) != "1.0";
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return length;
        status = status * 10 + (line[i] - '0');
      }
      transfer->status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    // End of the headers: a redirection is followed without reading its body.
    if (follows(transfer->status) && !transfer->location.empty()) {
      transfer->redirect_location = transfer->location;
      return 0;  // ends this transfer
    }
    if (transfer->asked_keep_alive) transfer->sockets.acknowledge_now();
    return length;
  }
  if (!transfer->has_content_length) {
    if (auto value = header_value(line, "Content-Length")) {
      transfer->has_content_length = true;
      transfer->content_length.assign(*value);
      return length;
    }
  }
  if (transfer->location.empty()) {
    if (auto value = header_value(line, "Location")) {
      transfer->location.assign(*value);
      return length;
    }
  }
  if (auto value = header_value(line, "Connection")) {
    if (ascii_iequals(*value, "keep-alive")) transfer->keep_alive_header = true;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->received += length;
  const std::optional<std::string_view> content_length =
      transfer->has_content_length ? std::optional<std::string_view>(transfer->content_length) : std::nullopt;
  switch (append_to_body(transfer->body, std::string_view(data, length), transfer->max_body, content_length,
                         transfer->reserved)) {
    case BodyGrowth::whole:
      return length;
    case BodyGrowth::capped:
      // At the bound reading stops and what was read is kept.
      transfer->capped = true;
      return 0;
    case BodyGrowth::out_of_memory:
      transfer->out_of_memory = true;
      return 0;
  }
  return 0;
}

// Called by libcurl at least once a second: ends the transfer when it is
// interrupted or has stalled (libcurl's own low-speed check averages over
// several seconds and gives up late).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->interrupted()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (transfer->received - transfer->received_at_mark >= static_cast<std::size_t>(kStallMinBytes)) {
    transfer->received_at_mark = transfer->received;
    transfer->mark = now;
    return 0;
  }
  if (now - transfer->mark < transfer->stall_timeout) return 0;
  transfer->stalled = true;
  return 1;
}

// Sets libcurl options and remembers whether every one was taken: a refused
// option would fetch with the wrong settings, so the fetch is then given up.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* curl) : curl_(curl) {}
  template <typename Value>
  OptionSetter& set(CURLoption option, Value value) {
    if (ok_ && curl_easy_setopt(curl_, option, value) != CURLE_OK) ok_ = false;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* curl_;
  bool ok_ = true;
};

// The connect-to rules of the options as a libcurl list; an empty list when
// there are none, std::nullopt when it cannot be made.
std::optional<CurlSlist> connect_to_list(const std::vector<std::string>& rules) {
  CurlSlist list;
  for (const std::string& rule : rules) {
    curl_slist* longer = curl_slist_append(list.get(), rule.c_str());
    if (longer == nullptr) return std::nullopt;
    list.release();
    list.reset(longer);
  }
  return list;
}

// What every fetch of a session shares, set once when the session opens:
// one HTTP/1.0 GET, the bounds, and the callbacks. False when libcurl
// refused an option. (Set once, not per fetch: libcurl refuses a new receive
// buffer size while it still holds the buffer of an earlier transfer.)
bool configure_session(CURL* curl, const FetchOptions& options, curl_slist* connect_to) {
  OptionSetter setter(curl);
  setter.set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0))
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_USERAGENT, kUserAgent)
      // One connection kept at most, for the next request of its origin.
      .set(CURLOPT_MAXCONNECTS, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      // An interrupted look-up of a host name is not waited for.
      .set(CURLOPT_QUICK_EXIT, 1L)
      // Redirections are followed by fetch_page rather than by libcurl,
      // which would send the bytes of GBK characters percent-encoded.
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_BUFFERSIZE, static_cast<long>(kLargestChunk))
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, on_progress)
      .set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()))
      // A backstop behind on_progress's own stall check.
      .set(CURLOPT_LOW_SPEED_LIMIT, kStallMinBytes)
      .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  if (connect_to != nullptr) setter.set(CURLOPT_CONNECT_TO, connect_to);
  return setter.ok();
}

// The request target for `address` fetched through `proxy` (empty: direct).
// An http fetch through an HTTP proxy names the whole address (absolute
// form), the path and query exactly as a direct fetch sends them; through a
// tunnel (https, SOCKS) the request is the direct one.
std::string request_target_via(const FetchAddress& address, std::string_view proxy) {
  if (proxy.empty() || address.scheme != "http" || !is_http_proxy(proxy)) return address.request_target;
  std::string target = "http://" + address.host;
  if (!address.port.empty()) target.append(":").append(address.port);
  return target.append(address.request_target);
}

// Whether the connection of a fetch of `address` through `proxy` (empty:
// direct) carries TLS.
bool over_tls(const FetchAddress& address, std::string_view proxy) {
  return address.scheme == "https" || ascii_lower(proxy.substr(0, 8)) == "https://";
}

// The port a fetch of `address` connects to: the one it names, else the
// scheme's default.
std::uint16_t effective_port(const FetchAddress& address) {
  unsigned int port = 0;
  const char* end = address.port.data() + address.port.size();
  if (address.port.empty() || std::from_chars(address.port.data(), end, port).ptr != end || port > 65535)
    return address.scheme == "https" ? 443 : 80;
  return static_cast<std::uint16_t>(port);
}

// The proxy of one request (empty: direct), or std::nullopt when the
// decision could not be had. A decision that waits watches `interrupt`.
std::optional<std::string> proxy_of(const FetchAddress& address, const ProxyRules& proxies,
                                    const ProxyDecision& decision, const std::atomic<bool>* interrupt) {
  if (decision) return decision(ProxyQuery{address.scheme, address.host, effective_port(address), interrupt});
  return std::string(proxies.proxy_for(address.scheme, address.host));
}

// What a connection for `target` through `proxy` (empty: direct) can carry
// when kept: requests of its origin (scheme, host and port), through the
// same proxy; through an HTTP proxy that is asked for whole addresses,
// requests of any http address.
std::string route_of(const FetchAddress& target, const std::string& proxy) {
  if (!proxy.empty() && target.scheme == "http" && is_http_proxy(proxy)) return "via " + proxy;
  std::string route = target.scheme + "://" + target.host + ":" + std::to_string(effective_port(target));
  if (!proxy.empty()) route.append(" via ").append(proxy);
  return route;
}

void set_error(FetchDetails& details, FetchError error, const char* message) {
  details.error = error;
  details.message = message;
}

// The same with a message made from a printf format.
[[gnu::format(printf, 3, 4)]] void set_error_formatted(FetchDetails& details, FetchError error, const char* format,
                                                       ...) {
  char text[128];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  set_error(details, error, text);
}

// Why one transfer (libcurl's `code`) ended short, if it did: the program's
// own reasons first (the body's bound, memory, a stall, an interrupt), then
// libcurl's. Leaves `details` as it is when the transfer went to its end or
// stopped at a redirection to follow. A transfer whose interrupt was set is
// cut short whatever libcurl says: a connection shut down from another
// thread ends an HTTP/1.0 body as the server's close would, with CURLE_OK.
void note_transfer_error(const Transfer& transfer, CURLcode code, bool through_proxy, FetchDetails& details) {
  if (!transfer.redirect_location.empty()) return;
  if (code == CURLE_OK && !transfer.interrupted()) return;
  if (transfer.out_of_memory) return set_error(details, FetchError::out_of_memory, fetch_messages::kOutOfMemory);
  if (transfer.capped) {
    return set_error_formatted(details, FetchError::too_big, fetch_messages::kTooBig, transfer.max_body);
  }
  if (transfer.stalled) {
    return set_error_formatted(details, FetchError::stalled, fetch_messages::kStalled,
                               static_cast<long long>(transfer.stall_timeout.count()));
  }
  if (transfer.interrupted()) return set_error(details, FetchError::cut_short, fetch_messages::kStopped);
  set_error(details, error_of(code, through_proxy),
            transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code));
}

// Runs the request for `target`, and for every redirection it answers with,
// within the bound of redirections; `reused` tells whether the last request
// went on a kept connection. The body of the last response; empty
// when a redirection leads nowhere that can be fetched, no proxy decision
// can be had or an option for an address is refused. `details` gets the
// final status, the redirections and why the fetch ended short.
Bytes perform_with_redirections(CURL* curl, FetchAddress target, const ProxyRules& proxies,
                                const ProxyDecision& decision, long max_redirections, ConnectionSockets& sockets,
                                ServerConnections& servers, Transfer& transfer, FetchDetails& details,
                                bool& reused) {
  for (long redirections = 0;; ++redirections) {
    // Empty: no proxy at all, whatever the environment says.
    const std::optional<std::string> decided = proxy_of(target, proxies, decision, transfer.interrupt);
    if (!decided) {
      set_error(details, FetchError::proxy, fetch_messages::kNoProxyDecision);
      return {};
    }
    const std::string& proxy = *decided;
    const std::string request_target = request_target_via(target, proxy);
    OptionSetter setter(curl);
    setter.set(CURLOPT_HEADERDATA, &transfer)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_XFERINFODATA, &transfer)
        .set(CURLOPT_CURLU, target.url.get())
        .set(CURLOPT_PROXY, proxy.c_str())
        // A plain http request leaves in one write, which Nagle's algorithm
        // never holds back: curl's TCP_NODELAY would be a system call per
        // fetch for nothing. TLS (to the site or to an https proxy) writes
        // several records in a row, where Nagle would wait for the peer's
        // delayed acknowledgement.
        .set(CURLOPT_TCP_NODELAY, over_tls(target, proxy) ? 1L : 0L)
        .set(CURLOPT_REQUEST_TARGET, request_target.c_str())
        .set(CURLOPT_ERRORBUFFER, transfer.error_text);
    if (!setter.ok()) {
      set_error(details, FetchError::setup, fetch_messages::kOptionRefused);
      return {};
    }
    const std::string route = route_of(target, proxy);
    const bool keep_alive = servers.keeps_alive(route);
    // Asked to keep the connection, a server ends the body where its
    // Content-Length says; else the body runs to the end of the connection
    // whatever Content-Length says.
    setter.set(CURLOPT_HTTPHEADER, request_headers(keep_alive))
        .set(CURLOPT_IGNORE_CONTENT_LENGTH, keep_alive ? 0L : 1L);
    if (!setter.ok()) {
      set_error(details, FetchError::setup, fetch_messages::kOptionRefused);
      return {};
    }
    sockets.begin_request(route);
    transfer.asked_keep_alive = keep_alive;
    transfer.start_transfer();
    const CURLcode code = curl_easy_perform(curl);
    sockets.end_request();
    // A transfer cut by an interrupt tells nothing of how the server frames
    // its bodies.
    if (transfer.heard && transfer.redirect_location.empty() && !transfer.interrupted()) {
      // A server is asked to keep connections only while it frames its
      // bodies by Content-Length: an answer read to the end of its
      // connection must have been exactly as long as it said.
      const bool framed =
          transfer.has_content_length &&
          (keep_alive || (code == CURLE_OK && !transfer.capped &&
                          announced_length(transfer.content_length, transfer.body.size() + 1) == transfer.body.size()));
      servers.learn_keeps_alive(route, transfer.server_keeps_alive() && framed);
    }
    long connects = 1;
    reused = curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0 &&
             transfer.heard;
    if (reused) servers.count().reused();
    details.status = transfer.status;
    note_transfer_error(transfer, code, !proxy.empty(), details);
    if (transfer.redirect_location.empty()) break;
    // A redirection: its own body is never read; the fetch goes on with the
    // address it names, within the bounds of a first address.
    if (redirections == max_redirections) {
      set_error_formatted(details, FetchError::too_many_redirections, fetch_messages::kTooManyRedirections,
                          max_redirections);
      return {};
    }
    Text next_address = resolve_location(transfer.redirect_location, target);
    std::optional<FetchAddress> next = parse_fetch_address(next_address);
    details.redirections.push_back(std::move(next_address));
    if (!next || !next->web_scheme) {
      set_error(details, FetchError::bad_redirection, fetch_messages::kBadRedirection);
      return {};
    }
    target = std::move(*next);
    transfer.body.clear();
  }
  if (transfer.out_of_memory) return {};
  return std::move(transfer.body);
}

}  // namespace

PageFetcher::PageFetcher(FetchOptions options, const std::atomic<bool>* interrupt, std::shared_ptr<ClientShare> share)
    : options_(std::move(options)),
      proxies_(options_.proxies          ? *options_.proxies
               : options_.proxy_decision ? ProxyRules{}
                                         : ProxyRules::from_environment()),
      interrupt_(interrupt),
      share_(share ? std::move(share) : std::make_shared<ClientShare>(options_.ca_file)),
      sockets_(share_->servers(), interrupt_) {}

CURL* PageFetcher::session_handle() {
  if (session_.is_open()) return session_.handle();
  CURL* curl = session_.handle();
  if (curl == nullptr) return nullptr;
  std::optional<CurlSlist> connect_to = connect_to_list(options_.connect_to);
  if (!connect_to || request_headers(false) == nullptr || request_headers(true) == nullptr ||
      !configure_session(curl, options_, connect_to->get()) ||
      !share_->attach(curl) || !sockets_.install(curl)) {
    session_.close();  // the next fetch tries again
    return nullptr;
  }
  connect_to_ = std::move(*connect_to);
  return curl;
}

PageResult PageFetcher::fetch(const Text& address) {
  const auto started = std::chrono::steady_clock::now();
  PageResult result;
  result.body = fetch_body(address, result.details);
  result.details.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

Bytes PageFetcher::fetch_body(const Text& address, FetchDetails& details) {
  reused_ = false;
  const auto unfetchable = [&details] {
    set_error(details, FetchError::bad_address, fetch_messages::kBadAddress);
    return Bytes{};
  };
  if (address.empty()) return unfetchable();

  // The fragment never reaches the server.
  std::optional<FetchAddress> target = parse_fetch_address(address);
  if (!target) return unfetchable();

  // The client session, opened by the first fetch that gets this far.
  CURL* curl = session_handle();
  if (curl == nullptr) {
    set_error(details, FetchError::setup, fetch_messages::kNoClient);
    return {};
  }
  if (!target->web_scheme) return unfetchable();

  Transfer transfer(options_, interrupt_, sockets_);
  Bytes body = perform_with_redirections(curl, std::move(*target), proxies_, options_.proxy_decision,
                                         options_.max_redirections, sockets_, share_->servers(), transfer, details,
                                         reused_);
  // The address handle and the message buffer go with this call; the handle
  // must not keep them.
  curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return body;
}

}  // namespace tovarin
