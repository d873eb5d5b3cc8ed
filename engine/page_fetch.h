#pragma once
// Page fetch: one HTTP/1.0 GET per page over libcurl, and the body as a Text.
//
// A server that has answered with HTTP/1.1 (or an explicit keep-alive), its
// body as long as its Content-Length said, is asked to keep the connection
// ("Connection: keep-alive"), and the body is then framed by Content-Length;
// the next fetch of the same origin, through the same proxy, sends its
// request on it. A fetcher keeps one connection at most, and closes it when
// its crawl ends (end_crawl), when the fetcher closes and when it is cut. A
// request sent on a kept connection that the server closed before answering
// a byte is sent once more on a fresh connection, as HTTP allows for GET; a
// request on a fresh connection is never sent twice. Where no connection is
// kept (the first request to a server, and every one to a server that does
// not keep connections or misstates its lengths), the request is exactly as
// it always was and its body runs to the end of the connection, whatever
// Content-Length says.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/body_policy.h"
#include "engine/client_share.h"
#include "engine/connection_sockets.h"
#include "engine/fetch_options.h"
#include "engine/http_session.h"
#include "engine/page_source.h"
#include "engine/proxy_rules.h"
#include "engine/text.h"

namespace tovarin {

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// Fetches pages with one client session and fixed options. One thread at a
// time may use a PageFetcher; fetchers used side by side each have their own.
// The program's main must have called curl_global_init (engine/curl_global.h)
// before the first fetch, and keep libcurl set up until the last fetcher has
// gone.
class PageFetcher final : public PageSource {
 public:
  // While *interrupt is true, a running fetch ends at its next progress
  // check (about once a second) with what it has read, and a new one ends
  // as soon as it starts. nullptr: never interrupted. The flag must outlive
  // the fetcher. Fetchers made with the same `share` read the trust store
  // once between them and resume each other's TLS sessions; nullptr: the
  // fetcher makes a share of its own (trusting options.ca_file, if set).
  explicit PageFetcher(FetchOptions options = {}, const std::atomic<bool>* interrupt = nullptr,
                       std::shared_ptr<ClientShare> share = nullptr);

  // The body of the response to one GET of `address` (http or https), read
  // to the end of the connection whatever its status code, redirections
  // followed. Empty on every failure before any byte of the body arrived; a
  // connection that breaks mid-body keeps what was read. The details give
  // the final response's status, each address redirected to, and why the
  // fetch gave nothing or broke off (with libcurl's message).
  PageResult fetch(const Text& address) override;

  // Ends the fetch in progress at once, from any thread, by shutting its
  // connection down: it returns what it has read, and the kept connection
  // closes too. Set the interrupt flag first, so that no fetch started
  // afterwards goes on and no new connection is opened.
  void cut_connection() { sockets_.cut(); }

  // Whether the last fetch sent its (last) request on a kept connection
  // (its time then holds no handshake with the server).
  bool last_fetch_reused() const { return reused_; }
  // Closes the kept connection when it holds a server another fetch of the
  // program waits for; how long until it should be asked again
  // (ServerConnections::release_if_blocking).
  ServerConnections::Clock::duration release_if_blocking() { return sockets_.release_if_blocking(); }

  // The crawl has ended: the kept connection is closed.
  void end_crawl() override { session_.close(); }

  // Closes the client session (the program's orderly end); a later fetch
  // opens a new one.
  void close() { session_.close(); }
  bool TEST_session_open() const { return session_.is_open(); }

 private:
  // The session's handle, opened and given the options every fetch shares
  // when it is not open yet; nullptr when that fails.
  CURL* session_handle();
  // The body of fetch(), the details but their time filled in.
  Bytes fetch_body(const Text& address, FetchDetails& details);

  FetchOptions options_;
  ProxyRules proxies_;
  const std::atomic<bool>* interrupt_;
  // What the session's handle points at: they outlive it.
  std::shared_ptr<ClientShare> share_;
  CurlSlist connect_to_;
  ConnectionSockets sockets_;
  HttpSession session_;
  bool reused_ = false;
};

}  // namespace tovarin
