#pragma once
// Page fetch: one HTTP/1.0 GET per page over libcurl, and the body as a Text.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/connection_cutter.h"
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
class PageFetcher final : public PageSource {
 public:
  // While *interrupt is true, a running fetch ends at its next progress
  // check (about once a second) with what it has read, and a new one ends
  // as soon as it starts. nullptr: never interrupted. The flag must outlive
  // the fetcher.
  explicit PageFetcher(FetchOptions options = {}, const std::atomic<bool>* interrupt = nullptr);

  // The body of the response to one GET of `address` (http or https), read
  // to the end of the connection whatever its status code, redirections
  // followed. Empty on every failure before any byte of the body arrived; a
  // connection that breaks mid-body keeps what was read.
  Bytes fetch_page(const Text& address) override;

  // Ends the fetch in progress at once, from any thread, by shutting its
  // connection down: it returns what it has read. Set the interrupt flag
  // first, so that no fetch started afterwards goes on.
  void cut_connection() { cutter_.cut(); }

  // Closes the client session (the program's orderly end); a later fetch
  // opens a new one.
  void close() { session_.close(); }
  bool TEST_session_open() const { return session_.is_open(); }

 private:
  // The session's handle, opened and given the options every fetch shares
  // when it is not open yet; nullptr when that fails.
  CURL* session_handle();

  FetchOptions options_;
  ProxyRules proxies_;
  const std::atomic<bool>* interrupt_;
  CurlSlist connect_to_;     // what the session's handle points at; outlives it
  ConnectionCutter cutter_;  // likewise
  HttpSession session_;
};

// The read size for a Content-Length header value (absent when the
// response has none): 10,240 when absent, longer than 32 bytes or not a
// positive number; the value + 1 below 102,400; else 102,400. A body's first
// reservation is this size, or the whole announced length from 102,400 on.
std::size_t read_chunk_size(std::optional<std::string_view> content_length);

// The body length a Content-Length value announces, saturating at `cap`; 0
// when the value is absent, longer than 32 bytes, negative or not a number.
std::size_t announced_length(std::optional<std::string_view> content_length, std::size_t cap);

}  // namespace tovarin
