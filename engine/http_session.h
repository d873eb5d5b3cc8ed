#pragma once
// An HTTP client session: one easy handle that the fetches of one
// PageFetcher share. Opened by the first fetch that needs it, opened again
// by the next fetch if opening failed, closed by close() or when the session
// goes.
//
// libcurl's global set-up is the program's: its main must have called
// curl_global_init (made its CurlGlobal, engine/curl_global.h) before the
// first session opens, and call curl_global_cleanup only after the last one
// has closed. A session calls neither.

#include <curl/curl.h>

namespace tovarin {

inline constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

class HttpSession {
 public:
  HttpSession() = default;
  ~HttpSession() { close(); }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The easy handle, opening the session first if needed; nullptr when it
  // cannot be opened.
  CURL* handle();
  bool is_open() const { return handle_ != nullptr; }
  // Closes the session; a later fetch opens a new one.
  void close();

 private:
  CURL* handle_ = nullptr;
};

}  // namespace tovarin
