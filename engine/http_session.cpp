/*
 * Opens the easy handle lazily on first request, retrying after a failed open, and frees it on
 * close.
 */
#include "engine/http_session.h"

namespace tovarin {

CURL* HttpSession::handle() {
  if (handle_ == nullptr) handle_ = curl_easy_init();
  return handle_;
}

void HttpSession::close() {
  if (handle_ != nullptr) {
    curl_easy_cleanup(handle_);
    // Resetting to null lets a later handle() call open a new handle.
    handle_ = nullptr;
  }
}

}  // namespace tovarin
